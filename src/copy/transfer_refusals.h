// The refusals of the clone and the kernel copy that will recur, kept for the
// rest of the run so that a method a file system turned down is not tried
// again for every later file there. Used inside the data transfer only;
// forget_transfer_refusals clears them.
#pragma once

#include <sys/types.h>

enum class transfer_method { clone, kernel_copy };

// Whom a refusal holds for: every source (the destination's file system
// cannot do it at all), or only sources on the file system of the source it
// was refused for.
enum class refusal_scope { every_source, source_file_system };

// The file systems of a source and its destination, by device number.
struct device_pair {
  dev_t src_dev;
  dev_t dst_dev;
};

// Whether method was refused for this pair of file systems: by the
// destination's file system for every source, or for sources on src_dev.
bool was_refused(transfer_method method, dev_t src_dev, dev_t dst_dev);

// Keeps a refusal of method by the file system dst_dev, for every source or
// only for sources on src_dev, as scope says. A refusal already kept is not
// kept twice; one beyond the table's room is dropped.
void remember_refusal(transfer_method method, refusal_scope scope, dev_t src_dev, dev_t dst_dev);

// Forgets the refusals kept by transfer_data. The system hands a device
// number out again after an unmount, so a process that outlives the file
// systems it copied on (a test program) calls this between them.
void forget_transfer_refusals();
