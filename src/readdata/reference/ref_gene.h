// RefSeq transcripts and genes read from a table in the UCSC refGene layout, looked up by the exons
// that overlap a range.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct RefSeqGene;

// One coding transcript; ranges are 0-based, half-open.
struct RefSeqTranscript {
    int bin = 0;
    int strand = 0;
    int txStart = 0, txEnd = 0;
    int cdsStart = 0, cdsEnd = 0;
    int exonCount = 0;
    std::vector<int> exonStarts, exonEnds, exonFrames;
    int score = 0;
    int cdsStartStat = 0, cdsEndStat = 0;  // 0 none, 1 unk, 2 incmpl, 3 cmpl
    std::string name;
    const char* chrom = nullptr;  // the contig's key in the table
    RefSeqGene* gene = nullptr;
};

struct RefSeqGene {
    int index = 0;  // order of first appearance in the file
    std::string name;
    std::vector<RefSeqTranscript*> transcripts;  // file order
};

class RefSeqTable {
public:
    RefSeqTable() = default;
    RefSeqTable(const RefSeqTable&) = delete;
    RefSeqTable& operator=(const RefSeqTable&) = delete;

    // Fills an empty table with the coding transcripts of the file; false after a message.
    bool load(const char* path);
    // Transcripts of the contig, in file order, with an exon overlapping [start, end).
    bool findTranscripts(const char* contig, int start, int end, std::vector<const RefSeqTranscript*>& out) const;
    // Genes of those transcripts: each once, or once per overlapping transcript with perTranscript.
    bool findGenes(const char* contig, int start, int end, std::vector<const RefSeqGene*>& out,
                   bool perTranscript) const;

    const std::map<std::string, std::vector<RefSeqTranscript*>>& byContig() const { return contigs; }
    const std::vector<RefSeqGene*>& genesByIndex() const { return geneList; }
    int transcriptCount() const { return numTranscripts; }
    int exonCount() const { return numExons; }

private:
    std::map<std::string, std::vector<RefSeqTranscript*>> contigs;
    std::map<std::string, RefSeqGene> genes;
    std::vector<RefSeqGene*> geneList;
    int numTranscripts = 0;
    int numExons = 0;
    std::vector<std::unique_ptr<RefSeqTranscript>> owned;
};
