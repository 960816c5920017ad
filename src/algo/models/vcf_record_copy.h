// The editable form of a VCF line for the model filters' feature code.
#pragma once

#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

// Fills rec from ev: site columns, INFO items (values cut at ','), and per sample of header (in
// column order) the FORMAT values other than ".". REF and ALT are views into ev's text (or into
// the symbolic-allele table): rec is valid only while ev's line lives.
VCFRecord& copyVcfRecordForModel(const VCFCache::Event& ev, const VCFHeader& header, VCFRecord& rec);
