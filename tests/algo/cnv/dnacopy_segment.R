# DNAcopy's segmentation of a signal, the oracle of the _Segment tests.
# Rscript dnacopy_segment.R signal.tsv alpha nperm min.width kmax nmin eta trim undo.splits undo.prune undo.SD
# signal.tsv: contig, position, value by tabs. Prints per segment: contig, first position, last
# position, probes, seg.mean. Run with LC_COLLATE=C so that contigs sort by bytes, as ours do.
a <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(DNAcopy))
d <- read.table(a[1], sep = "\t", colClasses = c("character", "numeric", "numeric"))
set.seed(25)
cna <- CNA(d[[3]], d[[1]], d[[2]], data.type = "logratio", sampleid = "s")
sm <- smooth.CNA(cna)
seg <- segment(sm, alpha = as.numeric(a[2]), nperm = as.integer(a[3]), min.width = as.integer(a[4]),
               kmax = as.integer(a[5]), nmin = as.integer(a[6]), eta = as.numeric(a[7]), trim = as.numeric(a[8]),
               undo.splits = a[9], undo.prune = as.numeric(a[10]), undo.SD = as.numeric(a[11]), verbose = 0)
o <- seg$output
cat(sprintf("%s\t%d\t%d\t%d\t%.4f\n", o$chrom, as.integer(o$loc.start), as.integer(o$loc.end), as.integer(o$num.mark),
            o$seg.mean), sep = "")
