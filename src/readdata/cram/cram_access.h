// The access layer: the only codec entry points the class-based side (CRAMImpl, CramIndex) calls.
// Apart from the few that decide something, each forwards to one codec function.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_structs.h"

class IOHandle;
class CramRef;
class thread_coop;

// Null on failure; *why (when given) then names what was refused (a CRAM version not read).
cram_fd* cramio_open(const char* path, const char* mode, std::string* why = nullptr);
cram_fd* cramio_dopen(IOHandle* stream, const char* path, const char* mode, std::string* why = nullptr);
int cramio_close(cram_fd* fd);
// A second reader over a duplicate of the file's stream, sharing its .crai and read options.
cram_fd* cramio_dup(cram_fd* fd, const char* path);
int cramio_get_flags(cram_fd* fd);
const char* cramio_strerror(cram_fd* fd);
// Named options (see the table in the .cpp); -1 for a name not in it.
int cramio_set_option(cram_fd* fd, const char* name, int value);
int cramio_set_option_text(cram_fd* fd, const char* name, const char* value);
// Sets one option by its CRAM_OPT_ code (cram_io.h): 0 / -1.
int cramfd_set_option(cram_fd* fd, int opt, const void* value);
int cramio_seek_in_slice(cram_fd* fd, int refid, int64_t start);
void cramio_set_range(cram_fd* fd, int refid, int64_t start, int64_t end);
void cramio_set_index(cram_fd* fd, cram_index_node* index, int size);
int cramio_index_load(cram_index_node** index, int* size, const char* path);
void cramio_index_free(cram_index_node* index, int size);
cram_index_node* cramio_index_query(cram_index_node* index, int size, int refid, int64_t pos);
int cramio_seek_to_entry(cram_fd* fd, cram_index_node* node, int byLandmark);
int cramio_seek_to_slice(cram_fd* fd, int64_t containerOffset, int slice, int byLandmark);
int64_t cramio_tell(cram_fd* fd);
// Reading: lets idle workers of pool uncompress the next slice ahead of the reader (null: off).
void cramio_set_read_pool(cram_fd* fd, thread_coop* pool);
cramhdr* cramio_get_header(cram_fd* fd);
cramhdr* cramio_read_header(cram_fd* fd);
void cramio_header_free(cramhdr* h);
bam1_header_t* cramio_header_to_bam(const cramhdr* h);
cramhdr* cramio_header_from_bam(const bam1_header_t* h);
void cramio_set_ref_provider(cram_fd* fd, CramRef* provider);
// cram_get_bam_record.
int cramio_read_record(cram_fd* fd, bam1_t** rec, int* readGroupAt = nullptr);

// ---- Writing ----
// A file opened with mode "wb" (cramio_open / cramio_dopen) writes nothing until its header.
// Options (cramio_set_option: "reads_per_slice", "slices_per_container", "embed_ref", "no_ref",
// "use_bzip2", "use_lzma", "use_rans", "multi_ref_per_slice", "compression_level", "verbose";
// cramio_set_option_text: "version") must be set before the header is written.
// Writes the file definition and the SAM header container (the @SQ lines get M5 and UR unless
// no_ref); the file takes ownership of h. 0 / -1.
int cramio_write_header(cram_fd* fd, cramhdr* h);
// Gives the file its header without writing anything (a part of a file that another writer
// starts): the file takes ownership of h. 0 / -1.
int cramio_set_header(cram_fd* fd, cramhdr* h);
// Adds one record to the current container (which the codec may flush by itself): 0 / -1.
int cramio_put_record(cram_fd* fd, const bam1_t* rec);
cram_container* cramio_get_container(cram_fd* fd);
// Detaches the current container: the caller owns it (cramio_container_free).
void cramio_clear_container(cram_fd* fd);
int cramio_container_nslices(cram_container* c);
bool cramio_container_full(cram_container* c);
int64_t cramio_container_records(cram_container* c);
// Counts the open slice into the container and fetches its reference range: 0 / -1.
int cramio_finish_slice(cram_fd* fd, cram_container* c);
// Encodes a detached container; several containers of one file may be encoded at once.
int cramio_encode_container(cram_fd* fd, cram_container* c);
// whole: the full container; otherwise only its slices' blocks, the rest kept in the container.
int cramio_write_container(cram_fd* fd, cram_container* c, int whole);
// A kept container written into this file: record counters renumbered, slice bytes copied from
// src (from srcOffset when >= 0, else from src's position). 0 / -1.
int cramio_write_container_at(cram_fd* fd, cram_container* c, int64_t srcOffset, IOHandle* src);
void cramio_container_free(cram_container* c);
// Learned block compression choices between the file and a container.
void cramio_choices_to_container(cram_fd* fd, cram_container* c);
int cramio_choices_from_container(cram_fd* fd, cram_container* c);
// Slice i of an encoded container: reference id, 0-based start, span, slice offset (landmark, from
// the end of the container header) and slice size. 0 / -1.
int cramio_slice_info(cram_fd* fd, cram_container* c, int i, int* refid, int64_t* start, int64_t* span,
                      int64_t* sliceOffset, int64_t* sliceSize);
