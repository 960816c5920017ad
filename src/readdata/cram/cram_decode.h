// Decoding: the compression header, slice headers, slices (records, features, mates) and the
// record iteration that hands out bam1_t records.
#pragma once

#include <cstdint>
#include <memory>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_structs.h"

std::unique_ptr<cram_block_compression_hdr> cram_decode_compression_header(cram_fd* fd, cram_block* b);
int cram_decode_slice_header(cram_fd* fd, cram_block* b, cram_slice_hdr* hdr);
// Reads the slice that starts at the stream's position (header block and data blocks).
std::unique_ptr<cram_slice> cram_read_slice(cram_fd* fd);
int cram_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s);
// The slice's stored reference MD5 against the reference bases held for it: ref holds the bases
// [refStart, refEnd] (1-based, null when there are none), the slice covers span bases from start.
// A stored digest of zeros is not checked. A mismatch prints the three-line report and gives false.
bool cram_slice_ref_md5_ok(int refId, int64_t start, int64_t span, const char* ref, int64_t refStart,
                           int64_t refEnd, const uint8_t md5[16]);
// Builds the BAM record of slice record i; the record's size or -1.
int cram_record_to_bam(cram_fd* fd, cram_slice* s, int i, bam1_t* b);
// Next record of the current range into *rec (allocated when null): its size, or -1 at the end of
// the data (error bits set when it failed). With readGroupAt, also where the record's RG tag lies:
// its type byte's offset in the record's data, or kCramTagNone / kCramTagUnknown.
int cram_get_bam_record(cram_fd* fd, bam1_t** rec, int* readGroupAt = nullptr);
// Counts the records of the slice being decoded that were not handed out as dropped (it is
// about to be abandoned).
void cram_drop_current_slice(cram_fd* fd);
// Moves the file to a slice: by landmark (slice offset inside the container data) or by number.
int cram_seek_to_slice(cram_fd* fd, int64_t containerOffset, int slice, int byLandmark);
// When the 1-based start lies inside the slice being decoded, restart that slice from its first
// record with the new range: 1; else 0.
int cramfd_rewind_in_slice(cram_fd* fd, int refid, int64_t start);
