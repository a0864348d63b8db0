// Data transfer: clone, kernel copy, buffered copy with holes.
#include "transfer.h"

#include <cstdlib>

copy_report_record copy_report;

transfer_buffer::~transfer_buffer() {
  release();
}
void transfer_buffer::release() {
  free(data);
  data = nullptr;
  size = 0;
}
