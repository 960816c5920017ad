// The access layer: the only codec entry points the class-based side (CRAMImpl, CramIndex) calls.
// Apart from the few that decide something, each forwards to one codec function.
#pragma once

#include <cstdint>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_structs.h"

class IOHandle;
class CramRef;

cram_fd* cramio_open(const char* path, const char* mode);
cram_fd* cramio_dopen(IOHandle* stream, const char* path, const char* mode);
int cramio_close(cram_fd* fd);
// A second reader over a duplicate of the file's stream, sharing its .crai and read options.
cram_fd* cramio_dup(cram_fd* fd, const char* path);
int cramio_get_flags(cram_fd* fd);
const char* cramio_strerror(cram_fd* fd);
// Named options (see the table in the .cpp); -1 for a name not in it.
int cramio_set_option(cram_fd* fd, const char* name, int value);
int cramio_set_option_text(cram_fd* fd, const char* name, const char* value);
int cramio_seek_in_slice(cram_fd* fd, int refid, int64_t start);
void cramio_set_range(cram_fd* fd, int refid, int64_t start, int64_t end);
void cramio_set_index(cram_fd* fd, cram_index_node* index, int size);
int cramio_index_load(cram_index_node** index, int* size, const char* path);
void cramio_index_free(cram_index_node* index, int size);
cram_index_node* cramio_index_query(cram_index_node* index, int size, int refid, int64_t pos);
int cramio_seek_to_entry(cram_fd* fd, cram_index_node* node, int byLandmark);
int cramio_seek_to_slice(cram_fd* fd, int64_t containerOffset, int slice, int byLandmark);
int64_t cramio_tell(cram_fd* fd);
cramhdr* cramio_get_header(cram_fd* fd);
cramhdr* cramio_read_header(cram_fd* fd);
void cramio_header_free(cramhdr* h);
bam1_header_t* cramio_header_to_bam(const cramhdr* h);
cramhdr* cramio_header_from_bam(const bam1_header_t* h);
void cramio_set_ref_provider(cram_fd* fd, CramRef* provider);
int cramio_read_record(cram_fd* fd, bam1_t** rec);
