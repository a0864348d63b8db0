// The buffer of one copy and the report of the most recent one.
#include "transfer_buffer.h"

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
