// Region finishing of Vantor's small-variant detector: after the site calling (vantor_calling.h)
// has made a region's records with their statistics, the syn_mode level decides which records stay
// (levels 2 to 4: fixed evidence rules and Fisher p-values), the Fisher p-values go on the records
// (levels 0 and 1, with a normal), every record gets the region's event count and distances, the
// threshold tables add one reason at level 4, and FILTER is set from the reasons.
//
// The records are in creation order (ascending position, then ALT order), with one CallInfo each
// in a parallel list; both lists are changed in place.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "algo/zadu/RUzozo/duoweft_novo.h"
#include "readdata/vcf/vcf_record.h"

// What one record keeps until its region is finished.
struct CallInfo {
    int normalAltCnt = 0;
    double tlod = 0, tlodMinusMin = 0, tlodLowmq = 0;
    double tumorAf = 0, tumorAfLowmq = 0;
    double nlod = 0, nlodMinusThreshold = 0, nlodLowmq = 0, nlodf = 0, nlodfLowmq = 0;
    double normalAf = 0, normalAfLowmq = 0;
    int tumorDepth = 0, tumorDepthLowmq = 0, normalDepth = 0, normalDepthLowmq = 0;
    int tumorAltHc = 0, normalAltHc = 0, tumorAltHcLowmq = 0, normalAltHcLowmq = 0;
    int normalAltQualSum = 0;
    int ecnt = 0, minEd = 0, maxEd = 0;
    double pv = 0, pv2 = 0, pvLowmq = 0, pvLowmq2 = 0;
    bool germlineRisk = false;
    int repeatUnitLength = 0;
    std::string repeatUnit;
    int refRepeatCount = 0, altRepeatCount = 0;
    std::set<std::string> filters;  // empty: PASS
};

struct VantorFinishSettings {
    int level = 0;  // syn_mode level, 0 to 4
    bool haveNormal = false;
    bool givenMode = false;
    const DuoweftNovoBase::SynThresholds* thresholds = nullptr;  // level 4
};

// Fisher p-values of a record (CallInfo fields): PV and PV2 over the high-MAPQ values, PVLOWMQ and
// PVLOWMQ2 over the low-MAPQ ones.
double vantorPv(int tumorDepth, int normalDepth, double tumorAf, double normalAf);
double vantorPv2(int tumorDepth, int normalDepth, int tumorAltHc, int normalAltHc);
// Levels 2 to 4: keeps or drops each record by its evidence (and p-values at 3 and 4); kept
// records lose their first-pass reasons. Levels 0 and 1 with a normal: PV and PV2 on every record.
void vantorSelectRecords(const VantorFinishSettings& s, std::vector<VCFRecord>& records,
                         std::vector<CallInfo>& infos);
// ECNT, MIN_ED and MAX_ED of the region's (final) records.
void vantorEventDistances(std::vector<VCFRecord>& records, std::vector<CallInfo>& infos);
// The threshold table of a record: snv or indel by its REF and first ALT lengths, chrx on contigs
// named exactly X, x, chrX or chrx.
DuoweftNovoBase::SynClass vantorSynClass(const VCFRecord& rec, const char* contig);
// Level 4: at most one threshold reason for the record; null when no rule fires.
const char* vantorThresholdReason(const DuoweftNovoBase::SynThresholds& t, DuoweftNovoBase::SynClass c,
                                  const CallInfo& info, bool haveNormal);
// All of the above in order, then FILTER from each record's reasons (PASS when none).
void vantorFinishRegion(const VantorFinishSettings& s, const char* contig, std::vector<VCFRecord>& records,
                        std::vector<CallInfo>& infos);
