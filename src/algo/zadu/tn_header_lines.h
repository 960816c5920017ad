// The VCF header lines of the tumour/normal callers that mark their records with FILTER reasons
// (Duoweft and the integrated caller's small-variant detector): one table each, so that the two
// callers' headers cannot drift apart.
#pragma once

class VCFHeader;

// The FILTER reasons every record may carry, PASS first.
void addTnFilterLines(VCFHeader& h);
// INFO: dbSNP membership, the event counts and distances, NLOD, PON and TLOD.
void addTnLodInfoLines(VCFHeader& h);
// The clustered-read-position filter's FILTER line.
void addTnClusteredPositionFilter(VCFHeader& h);
// The strand-artifact filter's FILTER line and the per-strand TLOD and power INFO lines.
void addTnStrandBiasLines(VCFHeader& h);
