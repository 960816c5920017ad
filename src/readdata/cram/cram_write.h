// Writing CRAM files: blocks, container headers, whole and slices-only containers, containers
// copied from another stream, the end-of-file container, and the file definition with the SAM
// header container (after the M5 step). Every call returns 0, or -1 with the failure recorded in
// the file's state.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_structs.h"

class IOHandle;
struct cramhdr;

int cram_write_block(cram_fd* fd, cram_block* b);
// Bytes of the block as written.
int64_t cramblk_size(const cram_fd* fd, const cram_block* b);
// An encoded container: whole, as slice blocks only (headers kept in memory), or with its headers
// and the slices' bytes copied from src.
int cramctr_write(cram_fd* fd, cram_container* c);
int cramctr_write_slices(cram_fd* fd, cram_container* c);
int cramctr_write_from(cram_fd* fd, cram_container* c, IOHandle* src);
int cramfd_write_eof(cram_fd* fd);
int cramfd_write_header(cram_fd* fd, cramhdr* h);
// Computes the M5 of every @SQ line lacking one and sets UR: 0 / -1 with a message.
int cramref_m5_step(cram_fd* fd, cramhdr* h);
