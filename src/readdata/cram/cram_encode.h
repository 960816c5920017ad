// Encoding: records are copied into the file's current container (cramctr_put_record), which is
// cut into slices and containers; a container is then encoded whole (cram_encode_container):
// records to read features and data series, codecs chosen from value statistics, blocks
// compressed by trial, slice headers, the compression header and landmarks laid out. The writer
// (cram_write.h) puts encoded containers into the file; cramctr_relocate renumbers containers
// whose slices are copied later from another file.
#pragma once

#include <cstdint>
#include <map>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_enc_container.h"
#include "readdata/cram/cram_structs.h"

cram_container* cramctr_new(int rps, int spc);
int cramctr_put_record(cram_fd* fd, const bam1_t* b);
int cramctr_ref_range(cram_fd* fd, cram_container* c, int first, int reload);
int cramctr_finish_slice(cram_fd* fd, cram_container* c);
bool cramctr_full(const cram_container* c);
int cram_encode_container(cram_fd* fd, cram_container* c);
int cram_encode_slice_header(cram_fd* fd, cram_enc_slice* s);
int cramctr_relocate(cram_fd* fd, cram_container* c);
// Closes the open slice, encodes and writes the current container whole: 0 / -1.
int cramctr_flush(cram_fd* fd, cram_container* c);
// Checks that every aux field of the record can be stored; -1 with a message naming read and tag.
int cram_check_aux(cram_fd* fd, const bam1_t* b);
