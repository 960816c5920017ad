// Mixtrain's close step: value transforms, training and scoring, and the three outputs.
#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/recal/mixtrain.h"
#include "algo/recal/mixtrain_sets.h"
#include "algo/recal/mixture_model.h"
#include "algo/recal/tranche.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/java_random.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

// The comparison ignores case, so an annotation given as "mq" or "Mq" gets the same treatment as
// "MQ".
bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Picks the assembly label for the contig header lines by looking for known substrings anywhere in
// the reference path, directories included. The tests run in order and the first hit wins:
// "/ref/hg19/v37.fa" gives hg19, not b37, so reordering them can change the header.
const char* recalAssemblyName(const char* path) {
    if (std::strstr(path, "hg18")) return "hg18";
    if (std::strstr(path, "hg19")) return "hg19";
    if (std::strstr(path, "b36")) return "b36";
    if (std::strstr(path, "b37") || std::strstr(path, "v37")) return "b37";
    if (std::strstr(path, "hg38")) return "hg38";
    return "hg19";
}

// The INFO keys declared here are the ones writeRecalFile puts in its records, so a key added to
// the records needs a definition here too. The descriptions carry their own quote characters.
void addRecalInfoDefs(VCFHeader* header) {
    header->addInfoDef("END", "1", "Integer", "\"Stop position of the interval\"");
    header->addInfoDef("NEGATIVE_TRAIN_SITE", "0", "Flag",
                       "\"This variant was used to build the negative training set of bad variants\"");
    header->addInfoDef("POSITIVE_TRAIN_SITE", "0", "Flag",
                       "\"This variant was used to build the positive training set of good variants\"");
    header->addInfoDef("VQSLOD", "1", "Float",
                       "\"Log odds ratio of being a true variant versus being false under the trained gaussian "
                       "mixture model\"");
    header->addInfoDef("culprit", "1", "String",
                       "\"The annotation which was the worst performing in the Gaussian mixture model, likely the "
                       "reason why the variant was filtered out\"");
}

// The downcast is unchecked: every pointer in the list must refer to a VariantDatum, as those
// taken from `data` and from the plot grid do. The result shares the rows with the input and owns
// nothing.
std::vector<VariantDatum*> variantRows(const std::vector<Datum*>& rows) {
    std::vector<VariantDatum*> out;
    out.reserve(rows.size());
    for (Datum* d : rows) out.push_back(static_cast<VariantDatum*>(d));
    return out;
}

// Publishes a staged text output, or fails naming it (nothing short is kept). writeErr is the errno
// of the failed write, taken at once: the model's arithmetic after it leaves ERANGE behind.
void commitText(StagedFile& file, bool written, const std::string& algo, const std::string& path, int writeErr = 0) {
    // A failed write is turned into an exception inside the try, so that it and a failing commit
    // leave through the same handler, which reads errno to build the message.
    try {
        if (!written) {
            // The saved write error comes first, then the current errno, and EIO when neither is
            // set, so the message does not report success as the cause.
            const int err = writeErr ? writeErr : errno ? errno : EIO;
            file.abandon();
            // Abandoning the file may itself change errno, so the value saved before it is put
            // back for the handler below.
            errno = err;
            throw std::runtime_error("write");
        }
        file.commit();
    } catch (const std::runtime_error&) {
        throw closeFailure(algo, path, errno);
    }
}

}  // namespace

// Runs the whole done phase in a fixed order: raw matrix dump, value transforms, then training,
// scoring and outputs. The raw dump has to come first because transformValues and recalibrate
// change the values in place. An exception from either step leaves this function before the dump
// file is opened.
void Mixtrain::close() {
    if (helpMode()) return;
    std::fprintf(stderr, "data size = %lu\n", (unsigned long)data.size());
    if (!settings.matrixDump.empty()) dumpMatrix("#matrix", false);
    transformValues();
    recalibrate();
    if (!settings.matrixDump.empty()) {
        dumpMatrix("#scores", true);
        StagedFile dump;
        dump.open(settings.matrixDump);
        // Cleared so that an error left over from training is not reported as the cause of a short
        // write.
        errno = 0;
        const bool ok = std::fwrite(matrixText.data(), 1, matrixText.size(), dump.get()) == matrixText.size();
        commitText(dump, ok, name, settings.matrixDump, ok ? 0 : errno);
    }
    // Nothing after this point may draw random numbers or read the sources; `data` and the
    // settings stay as they are.
    random.reset();
    aggregateCaches.clear();
    sources.clear();
    inputCache.reset();
}

// Adjusts the raw annotation values in place before the missing flags and the normalisation are
// derived from them. It walks the rows in order and draws from the shared generator only for
// values that qualify, so the order of rows, of the jitter columns and of the MQ step all decide
// which draw a value gets.
void Mixtrain::transformValues() {
    std::vector<size_t> jitter;
    // Columns are collected in the order of this key list, not in that of the annotations.
    // Changing the list order changes the draws for a fixed seed.
    for (const char* key : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"})
        for (size_t j = 0; j < settings.annotations.size(); ++j)
            if (sameName(settings.annotations[j], key)) jitter.push_back(j);
    int mq = -1;
    for (size_t j = 0; j < settings.annotations.size(); ++j)
        if (sameName(settings.annotations[j], "MQ")) mq = (int)j;
    const double maxMq = settings.params.max_mq;
    // The transformed value of an MQ exactly at the maximum. For max_mq 60 it is log(60.01 /
    // 0.01), about 8.70. The 0.01 keeps both the logarithm and the division finite at the two
    // ends.
    const double top = maxMq > 0 ? std::log((maxMq + 0.01) / 0.01) : 0;
    double largest = -DBL_MAX;
    for (VariantDatum& d : data) {
        // Noise is added only to values within 0.01 of zero, because many identical zeros would
        // give a column a spike without any spread. Missing values stay NaN and use no draw.
        for (size_t j : jitter)
            if (!std::isnan(d.x[j]) && std::fabs(d.x[j]) < 0.01) d.x[j] += 0.01 * random->nextNormal();
        if (mq < 0 || std::isnan(d.x[(size_t)mq])) continue;
        double& v = d.x[(size_t)mq];
        if (maxMq > 0) {
            // Taken before the transform, so the message at the end reports the MQ as it was in
            // the input.
            largest = std::max(largest, v);
            if (v >= maxMq + 1e-6) {
                // A value above the maximum would make the denominator below shrink to zero or
                // turn negative, so it becomes missing instead. The missing flags are set later,
                // in recalibrate, and pick this up.
                v = NAN;
            } else {
                // A logit over 0 to max_mq. With max_mq 60, an MQ of 30 gives log(30.01 / 30.01) =
                // 0, and an MQ of 0 gives about -8.70.
                v = std::log((v + 0.01) / (maxMq + 0.01 - v));
                // Rows at the maximum MQ would all share one value, so they are spread a little
                // around it.
                if (std::fabs(v - top) < 0.01) v += 0.05 * random->nextNormal();
            }
        } else if (std::fabs(v) < 0.01) {
            // Without a maximum there is no logit, and only values near zero get noise.
            v += 0.05 * random->nextNormal();
        }
    }
    if (maxMq > 0 && largest >= maxMq + 1e-6)
        std::fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largest, maxMq);
}

// Takes the transformed rows through normalisation, the positive model, the choice of negative
// rows, the negative model and the outputs. The steps share one generator and hand results on
// through the rows themselves, so their order is part of the result: the negative set depends on
// the positive scores, and the culprit needs both models.
void Mixtrain::recalibrate() {
    static TimerStat* timer = getTimer("vqsr::recalibrate");
    ScopedTimer t(timer);
    // Staged: a plot path that cannot be written fails before any training, and a run that fails
    // later leaves whatever file was there before.
    plotStage.reset();
    if (!settings.plotFile.empty()) {
        plotStage = std::make_unique<StagedFile>();
        try {
            plotStage->open(settings.plotFile);
        } catch (const std::runtime_error&) {
            throw std::invalid_argument("cannot open file " + settings.plotFile + ", " + std::strerror(errno));
        }
    }
    const size_t n = settings.annotations.size();
    for (VariantDatum& d : data) {
        // Set here, after transformValues, because that step can turn an MQ into NaN.
        d.missing.assign(n, false);
        for (size_t j = 0; j < n; ++j) d.missing[j] = std::isnan(d.x[j]);
    }
    // An empty call set is not an error: it gives a recal file with a header and no records,
    // tranches made from no rows if a tranches file was asked for, and an empty plot file if one
    // was asked for.
    if (data.empty()) {
        writeRecalFile({});
        makeTranches({});
        std::fprintf(stderr, "could not find training data. Skip the recalibration.\n");
        if (plotStage) commitText(*plotStage, true, name, settings.plotFile);
        return;
    }
    {
        static TimerStat* normTimer = getTimer("vqsr::normalizeData");
        ScopedTimer nt(normTimer);
        NormalizeSettings ns;
        ns.varType = settings.varTypeText;
        ns.stdThresh = settings.params.std_thresh;
        ns.debug = settings.params.debug;
        normalizeData(data, settings.annotations, means, sigmas, ns, random.get());
    }
    // These lists point into `data`, so from here on it must not grow, shrink or be reordered.
    std::vector<Datum*> all;
    all.reserve(data.size());
    for (VariantDatum& d : data) all.push_back(&d);
    std::vector<Datum*> positive = positiveTrainingSet(data);
    const MixtrainParams& p = settings.params;
    std::fprintf(stderr, "positive training data size %lu%s\n", (unsigned long)positive.size(),
                 (long)positive.size() < p.min_training_variants ? " (Warning: too few training variant sites!)" : "");
    const int dims = (int)data.front().x.size();
    GaussianMixtureModel good(p.max_gaussians, dims, p, random.get());
    good.coop = context->pool;
    {
        static TimerStat* goodTimer = getTimer("vqsr::trainGoodModel");
        ScopedTimer gt(goodTimer);
        good.expectationMaximization(positive);
        // Scores all rows, not just the training ones, because the negative training set is picked
        // next from the rows with low scores.
        good.evaluateData(all, false);
    }
    std::vector<Datum*> negative = negativeTrainingSet(data, p.bad_lod_thresh);
    std::vector<Datum*> scored = scoredSet(data);
    std::fprintf(stderr, "negative training data size %lu\n", (unsigned long)negative.size());
    // A model fitted to no rows scores with its random start alone: refuse rather than write it.
    if (negative.empty())
        throw std::runtime_error(err_fmt("%s: no row scores below --bad_lod_thresh %g under the positive model, so "
                                         "there is no negative training data; raise bad_lod_thresh\n",
                                         name.c_str(), p.bad_lod_thresh));
    // The negative model never gets more Gaussians than the positive one: limits of 8 and 2 give
    // 2, and limits of 2 and 8 also give 2.
    GaussianMixtureModel bad(std::min(p.max_neg_gaussians, p.max_gaussians), dims, p, random.get());
    bad.coop = context->pool;
    {
        static TimerStat* badTimer = getTimer("vqsr::trainBadModel");
        ScopedTimer bt(badTimer);
        bad.expectationMaximization(negative);
        // A test hook: the value is NaN but not flagged as missing, so the model has to use it and
        // the check below can be exercised.
        if (settings.forceNanDensity && !scored.empty()) {
            scored.front()->x[0] = NAN;
            scored.front()->missing[0] = false;
        }
        // The second argument is true only for the negative model, whose pass must follow the
        // positive one. The plot grid is scored in the same order.
        bad.evaluateData(scored, true);
    }
    // A NaN density leaves the scores unusable: the run fails and writes nothing.
    if (!good.valid || !bad.valid)
        throw std::runtime_error(err_fmt("%s: Mixtrain failed: a variant's density under the %s model is NaN; "
                                         "no recal, tranches or plot file is written\n",
                                         name.c_str(), good.valid ? "negative" : "positive"));
    GaussianMixtureModel::findCulprit(scored, &good, &bad);
    writeRecalFile(variantRows(scored));
    double lo = DBL_MAX, hi = -DBL_MAX;
    for (const Datum* d : scored) {
        // NaN scores are left out of the range that the debug line prints.
        if (std::isnan(d->lod)) continue;
        lo = std::min(lo, d->lod);
        hi = std::max(hi, d->lod);
    }
    if (p.debug)
        std::fprintf(stderr, "srand %ld training size %ld/%ld vqslod range [%.4f, %.4f]\n", (long)settings.seed,
                     (long)positive.size(), (long)negative.size(), lo, hi);
    makeTranches(scored);
    std::vector<Datum*> sample = plotSample(data, positive, negative, settings.plotSampleSize, random.get());
    if (plotStage) writePlotData(variantRows(sample), good, bad);
}

// Writes one record per row together with the contig index. Rows must be grouped by contig, since
// a change of contig closes the one before. Any failure on the way abandons the output and passes
// the exception on.
void Mixtrain::writeRecalFile(const std::vector<VariantDatum*>& rows) {
    VCFWriter writer(name);
    writer.param.format = "vcf";
    try {
        writer.open(outputPath.c_str());
        if (context && context->pool) writer.setThreadCoop(context->pool);
        VCFHeader header;
        addRecalInfoDefs(&header);
        const std::string refPath = context->reference->getPath();
        const char* assembly = recalAssemblyName(refPath.c_str());
        for (const Contig& c : contigs) {
            const std::string length = std::to_string((int)c.length);
            header.addDef("contig", c.name, "length", length.c_str(), "assembly", assembly, (const char*)nullptr);
        }
        header.addMeta("reference", ("file://" + refPath).c_str());
        addCommandLineDef(header, name, commandLine);
        writer.index->setContigs(contigs);
        writer.writeHeader(&header);
        int current = -1;
        // Closes the index of the current contig and keeps it only if it holds records. It is
        // called at each change of contig and once after the last row.
        auto endContig = [&] {
            VCFWriter::Result r;
            writer.endContig(&r);
            if (r.ci->count > 0) writer.index->addContigIndex(std::move(r.ci));
        };
        std::string line;
        char num[64];
        for (const VariantDatum* d : rows) {
            // Checked before the index is used: a negative contig cast to size_t would read far
            // outside the list.
            if (d->contig < 0 || (size_t)d->contig >= contigs.size())
                throw std::runtime_error(name + ": a row of " + settings.inputVcf + " is on no reference contig");
            if (d->contig != current) {
                if (current >= 0) endContig();
                current = d->contig;
                writer.beginContig(contigs[(size_t)current].name);
            }
            line = contigs[(size_t)d->contig].name;
            // Positions in the rows are 0-based and VCF is 1-based with an inclusive END. A row at
            // pos 99 with refLength 3 gives POS 100 and END 102.
            std::snprintf(num, sizeof num, "\t%u\t.\tN\t<VQSR>\t.\t.\tEND=%u", d->pos + 1, d->pos + d->refLength);
            line += num;
            if (d->bad) line += ";NEGATIVE_TRAIN_SITE";
            if (d->training) line += ";POSITIVE_TRAIN_SITE";
            std::snprintf(num, sizeof num, ";VQSLOD=%.4f;culprit=", d->lod);
            line += num;
            // A negative culprit means that no annotation was chosen, and the text NULL is written
            // in its place.
            line += d->culprit >= 0 ? settings.annotations[(size_t)d->culprit] : std::string("NULL");
            line += '\n';
            if (writer.out->write(line.data(), line.size()) != (ssize_t)line.size() || writer.out->error())
                throw std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", name.c_str(),
                                                 outputPath.c_str(), writer.out->strerror()));
            // The index takes the 0-based half-open span, for the example above 99 to 102.
            writer.cache.add(d->pos, d->pos + d->refLength);
        }
        if (current >= 0) endContig();
        writer.close();
    } catch (...) {
        writer.abandon();
        throw;
    }
}

void Mixtrain::makeTranches(const std::vector<Datum*>& rows) {
    static TimerStat* timer = getTimer("vqsr::createTranches");
    ScopedTimer t(timer);
    // Without a tranches file nothing is computed. The default levels below are stored in the
    // settings, so they remain set after this call.
    if (settings.tranchesFile.empty()) return;
    if (settings.tranches.empty()) settings.tranches = {100, 99.9, 99, 90};
    auto tranches = vqsr::createTranches(rows, settings.tranches, settings.varType);
    writeTranches(tranches, settings.tranchesFile.c_str());
}

// Undoes the normalisation in place: with mean 40 and sigma 5, -1.2 becomes 34. Each call scales
// again, so a row must go through it once only, and a row listed twice would be scaled twice. The
// MQ logit is not undone.
void Mixtrain::denormalize(const std::vector<VariantDatum*>& rows) {
    for (VariantDatum* d : rows)
        for (size_t j = 0; j < d->x.size() && j < sigmas.size(); ++j) d->x[j] = d->x[j] * sigmas[j] + means[j];
}

// Writes two sections for each pair of annotations: the sampled rows, and a square grid of points
// scored by both models. The models work on normalised values while the file shows denormalised
// ones, so the ranges are taken before the sample is converted, and the grid is converted only
// after scoring.
void Mixtrain::writePlotData(const std::vector<VariantDatum*>& sample, GaussianMixtureModel& positive,
                             GaussianMixtureModel& negative) {
    const size_t n = settings.annotations.size();
    const int steps = settings.plotSimuSteps;
    std::vector<std::string> names(settings.annotations);
    // The column still holds the logit of MQ after denormalising, so its heading says so.
    if (settings.params.max_mq > 0)
        for (std::string& s : names)
            if (sameName(s, "MQ")) s = "logit_MQ";
    std::vector<double> hi(n, -DBL_MAX), lo(n, DBL_MAX);
    for (const VariantDatum* d : sample)
        for (size_t j = 0; j < n; ++j) {
            // With the running value as first argument, std::max and std::min keep it when the new
            // value is NaN, so missing values do not spoil the range.
            hi[j] = std::max(hi[j], d->x[j]);
            lo[j] = std::min(lo[j], d->x[j]);
        }
    denormalize(sample);
    // One more point than steps, so that both ends are included: 60 steps give 61 points a side
    // and 3721 in the grid.
    const size_t side = (size_t)steps + 1;
    std::vector<VariantDatum> grid(side * side);
    for (VariantDatum& g : grid) g.resize((int)n);
    std::vector<Datum*> gridRows;
    for (VariantDatum& g : grid) gridRows.push_back(&g);
    std::vector<VariantDatum*> gridView(variantRows(gridRows));

    if (!plotStage) {
        plotStage = std::make_unique<StagedFile>();
        try {
            plotStage->open(settings.plotFile);
        } catch (const std::runtime_error&) {
            throw std::invalid_argument("cannot open file " + settings.plotFile + ", " + std::strerror(errno));
        }
    }
    StagedFile& file = *plotStage;
    FILE* out = file.get();
    bool ok = true;
    int writeErr = 0;
    // Keeps the errno of the first failure only. Once `ok` is false, the later prints are skipped.
    const auto noteFailure = [&] {
        if (!ok && !writeErr) writeErr = errno ? errno : EIO;
    };
    const char* type = settings.varTypeText.c_str();
    for (size_t a = 0; a < n; ++a) {
        // Each unordered pair appears once: three annotations give 0_1, 0_2 and 1_2.
        for (size_t b = a + 1; b < n; ++b) {
            const double da = (hi[a] - lo[a]) / steps, db = (hi[b] - lo[b]) / steps;
            // Without sampled rows (--plot_sample_size 0) the grid has no range: headings only.
            const size_t gridSide = sample.empty() ? 0 : side;
            for (size_t i = 0; i < gridSide; ++i)
                for (size_t k = 0; k < side; ++k) {
                    // The grid is shared by all pairs and was denormalised at the end of the
                    // previous one, so every value, flag and score is set again here.
                    VariantDatum& g = grid[i * side + k];
                    g.prior = 0;
                    g.lod = 0;
                    for (size_t j = 0; j < n; ++j) {
                        g.x[j] = 0;
                        // Only the two plotted annotations count as present; the others are
                        // flagged missing, with a neutral value of 0.
                        g.missing[j] = j != a && j != b;
                    }
                    g.x[a] = (double)i * da + lo[a];
                    g.x[b] = (double)k * db + lo[b];
                }
            if (gridSide) {
                positive.evaluateData(gridRows, false);
                negative.evaluateData(gridRows, true);
                denormalize(gridView);
            }
            ok = ok && std::fprintf(out, "#%s_vqsr_data_%d_%d\n%s,%s,outcome,training,known\n", type, (int)a, (int)b,
                                    names[a].c_str(), names[b].c_str()) > 0;
            noteFailure();
            for (const VariantDatum* d : sample) {
                // Rows that belong to neither training set are not plotted.
                if (!d->training && !d->bad) continue;
                ok = ok && std::fprintf(out, "%.4f,%.4f,%d,%d,%d\n", d->x[a], d->x[b],
                                        d->lod < settings.params.bad_lod_thresh ? -1 : 1, d->bad ? -1 : 1,
                                        d->known ? 1 : -1) > 0;
                noteFailure();
            }
            ok = ok && std::fprintf(out, "#%s_vqsr_simu_%d_%d\n%s,%s,lod\n", type, (int)a, (int)b, names[a].c_str(),
                                    names[b].c_str()) > 0;
            noteFailure();
            // Scores are cut to the range -4 to 4, so 7.3 is written as 4.0000. A NaN score would
            // come out as -4.0000, which is why the validity of the models is tested before the
            // file is committed.
            for (size_t g = 0; g < gridSide * gridSide; ++g)
                ok = ok && std::fprintf(out, "%.4f,%.4f,%.4f\n", grid[g].x[a], grid[g].x[b],
                                        std::min(4.0, std::max(-4.0, grid[g].lod))) > 0;
            noteFailure();
        }
    }
    if (!positive.valid || !negative.valid)
        throw std::runtime_error(err_fmt("%s: Mixtrain failed: a plot point's density is NaN; no plot file is "
                                         "written\n",
                                         name.c_str()));
    commitText(file, ok && !std::ferror(out), name, settings.plotFile, writeErr);
}

// Appends one section to the text kept in `matrixText`; close writes both sections in one go. The
// 17 significant digits let a double be read back exactly.
void Mixtrain::dumpMatrix(const std::string& section, bool scores) {
    std::string& s = matrixText;
    char buf[64];
    s += section;
    for (const std::string& a : settings.annotations) s += "\t" + a;
    s += '\n';
    for (const VariantDatum& d : data) {
        if (!scores) {
            for (double v : d.x) {
                std::snprintf(buf, sizeof buf, "%.17g\t", v);
                s += buf;
            }
            std::snprintf(buf, sizeof buf, "%d\t%d\t%d\t%d\t%d\t%.17g\t%d\t%u\t%u\t%d\t%d\n", (int)d.training,
                          (int)d.known, (int)d.truth, (int)d.bad, (int)d.aggre, d.prior, d.contig, d.pos, d.refLength,
                          (int)d.snp, (int)d.ti);
        } else {
            for (double v : d.x) {
                std::snprintf(buf, sizeof buf, "%.17g\t", v);
                s += buf;
            }
            std::snprintf(buf, sizeof buf, "%d\t%d\t%d\t%.17g\t%d\n", (int)d.outlier, (int)d.training, (int)d.bad,
                          d.lod, d.culprit);
        }
        // Adds the last part of the row, which both branches leave in the buffer with its newline.
        s += buf;
    }
}
