// _MixFit: fits the recalibration's Gaussian mixtures to a matrix and scores its rows. A hidden
// algo: the test hook of the mixture code and the entry of its benchmark.
//
//   _MixFit --matrix M.tsv [mixture options] [--trace T.txt] out.txt
// M.tsv: one row per line, tab-separated: the annotation values ("." or "nan" for a missing one),
// then a training flag and a negative flag (0 or 1); lines starting with '#' are skipped. As in
// Mixtrain, missing values are first filled with 0.1 x a normal draw (annotation by annotation,
// rows in order), the generator being seeded with --srand and moved on 801 steps. The positive
// model is fitted on the training rows and scores every row; when some row is flagged negative,
// a negative model (min(max_neg_gaussians, max_gaussians) components) is fitted on those rows
// and scores every row again, and the culprits follow. out.txt holds per row
// "<positive score>\t<lod>\t<culprit>" (%.17g), then both models' dumps. --trace writes every EM
// iteration's weights and components in %.17g. The work happens in close, on the run's pool.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/recal/mixture_model.h"
#include "base/java_random.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"

namespace {

// The constructor only parses options and declares files. The engines are idle and accumulate does
// nothing, so the matrix is not read until close, which runs the whole computation over the rows
// and dims that readMatrix fills.
class MixFit : public Algo {
public:
    MixFit(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        addMode(MODE_NON_TRAVERSAL);
        static const OptionSpec table[] = {
            {"matrix", required_argument, 0, "Tab-separated matrix: annotations, training flag, negative flag"},
            {"trace", required_argument, 0, "Every EM iteration's parameters (%.17g)"},
            {"srand", required_argument, 0, "Random seed (default 47382911)"},
            {"max_gaussians", required_argument, 0, "Components of the positive model (default 8)"},
            {"max_neg_gaussians", required_argument, 0, "Components of the negative model (default 2)"},
            {"max_iter", required_argument, 0, "Most EM iterations (default 150)"},
            {"min_iter", required_argument, 0, "EM iterations before convergence may stop (default 2)"},
            {"kmeans_iter", required_argument, 0, "Nearest-mean passes (default 100)"},
            {"shrinkage", required_argument, 0, "Default 1.0"},
            {"dirichlet", required_argument, 0, "Default 0.001"},
            {"prior_counts", required_argument, 0, "Default 20.0"},
            {"prob_tol", required_argument, 0, "Default 0.002"},
            {"min_accept_lod", required_argument, 0, "Default -2000.0"},
            {"iter_for_marginal", required_argument, 0, "Draws per missing annotation (default 20)"},
            {"iter_for_marginal_mode", required_argument, 0, "0: one missing annotation at a time"},
            {"partsize", required_argument, 0, "Rows per task (default 131072)"},
            {"consistent", no_argument, 0, "Scores independent of partsize"},
            {nullptr, 0, 0, nullptr},
        };
        OptionSet options(table);
        // Checked after the option set is built, because the help text is printed from it, and
        // before parsing, so that a missing matrix or output is no error in help mode.
        if (helpMode()) {
            std::fprintf(stderr, "Usage for %s:\n  driver [-t N] --algo %s --matrix M.tsv [options] out.txt\n",
                         name.c_str(), name.c_str());
            options.printUsage(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        int idx, c;
        while ((c = options.parse(argc, argv, &idx)) != -1) {
            // Every table entry has 0 as its return value, so any other result means an unknown
            // option or a missing argument.
            if (c != 0) throw std::invalid_argument(name + ": unknown option or missing value");
            const std::string opt = options.spec(idx).name;
            // Null for the flag option consistent, whose branch does not use it. Options are
            // matched by name below, so a new table entry also needs a branch here; without one it
            // would be accepted and ignored.
            const char* v = optarg;
            if (opt == "matrix") matrix = v;
            else if (opt == "trace") trace = v;
            else if (opt == "srand") seed = optionInt<long long>(name, "srand", v);
            else if (opt == "max_gaussians") params.max_gaussians = optionInt<int>(name, "max_gaussians", v, 1);
            else if (opt == "max_neg_gaussians") params.max_neg_gaussians = optionInt<int>(name, "max_neg_gaussians", v, 1);
            else if (opt == "max_iter") params.max_iter = optionInt<int>(name, "max_iter", v, 1);
            else if (opt == "min_iter") params.min_iter = optionInt<int>(name, "min_iter", v, 0);
            else if (opt == "kmeans_iter") params.kmeans_iter = optionInt<int>(name, "kmeans_iter", v, 0);
            else if (opt == "shrinkage") params.shrinkage = optionReal(name, "shrinkage", v, 1e-300);
            else if (opt == "dirichlet") params.dirichlet = optionReal(name, "dirichlet", v, 1e-300);
            else if (opt == "prior_counts") params.prior_counts = optionReal(name, "prior_counts", v, 1e-300);
            else if (opt == "prob_tol") params.prob_tol = optionReal(name, "prob_tol", v, 0);
            else if (opt == "min_accept_lod") params.min_accept_lod = optionReal(name, "min_accept_lod", v);
            else if (opt == "iter_for_marginal") params.iter_for_marginal = optionInt<int>(name, "iter_for_marginal", v, 1);
            else if (opt == "iter_for_marginal_mode") params.iter_for_marginal_mode = optionInt<int>(name, "iter_for_marginal_mode", v);
            else if (opt == "partsize") params.partsize = optionInt<int>(name, "partsize", v, 1);
            else if (opt == "consistent") params.consistent = 1;
        }
        // The option itself has a lower limit of 1, so a negative value can only mean that it was
        // not given.
        if (params.max_gaussians < 0) params.max_gaussians = 8;
        // optind points at the first non-option word only once the parse loop has finished.
        if (argc - optind != 1) throw std::invalid_argument(name + ": one output file expected");
        if (matrix.empty()) throw std::invalid_argument(name + ": missing option --matrix");
        output = argv[optind];
        declareOutput(output, OutputKind::TEXT);
        if (!trace.empty()) declareOutput(trace, OutputKind::TEXT);
        inputs.push_back(matrix);
    }

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override { return std::make_unique<IdleEngine>(ctx, this); }
    void accumulate(const Shard*, std::unique_ptr<Algo::Result>) override {}

    // The order of steps matters for the numbers: filling missing values, the positive model and
    // the negative model all share one random generator, so draws made in one step shift what the
    // next one receives.
    void close() override {
        readMatrix();
        JavaUtil::Random random(seed);
        random.skip(801);
        // The annotation loop has to stay outside, since it fixes which cell gets which draw. If
        // rows 0 and 2 lack annotation 0 and row 1 lacks annotation 1, the first two draws go to
        // rows 0 and 2 and the third to row 1. The missing flags stay set after the fill.
        for (size_t a = 0; a < dims; ++a)
            for (VariantDatum& d : rows)
                if (d.missing[a]) d.x[a] = 0.1 * random.nextNormal();
        // The lists hold pointers into rows, so rows must not grow from here on. A row flagged
        // both training and negative joins both fits; one with neither flag is only scored.
        std::vector<Datum*> all, positive, negative;
        for (VariantDatum& d : rows) {
            all.push_back(&d);
            if (d.training) positive.push_back(&d);
            if (d.bad) negative.push_back(&d);
        }
        // Left unopened without a trace option; its null handle is what later switches off the
        // tracing and the commit.
        StagedFile traceFile;
        if (!trace.empty()) traceFile.open(trace);
        GaussianMixtureModel pos(params.max_gaussians, (int)dims, params, &random);
        fit(pos, positive, "positive", traceFile.get());
        pos.evaluateData(all, false);
        std::vector<double> posScores;
        // Saved now because scoring with the negative model overwrites lod. Without negative rows
        // lod is left alone, and the first two output columns are equal.
        for (const VariantDatum& d : rows) posScores.push_back(d.lod);
        std::unique_ptr<GaussianMixtureModel> neg;
        if (!negative.empty()) {
            // The negative model never has more components than the positive one: with the
            // defaults of 2 and 8 it gets 2, with max_gaussians 1 it gets 1.
            neg = std::make_unique<GaussianMixtureModel>(std::min(params.max_neg_gaussians, params.max_gaussians),
                                                         (int)dims, params, &random);
            fit(*neg, negative, "negative", traceFile.get());
            neg->evaluateData(all, true);
        }
        // Tested after both models have scored and before the output is opened, so a NaN score
        // ends the run with neither the output nor the trace committed.
        if (!pos.valid || (neg && !neg->valid)) throw std::runtime_error(name + ": a row's score is NaN in " + matrix);
        // Needs both models; without a negative one each row keeps the culprit value it was
        // created with.
        if (neg) GaussianMixtureModel::findCulprit(all, &pos, neg.get());
        StagedFile out;
        out.open(output);
        for (size_t i = 0; i < rows.size(); ++i)
            std::fprintf(out.get(), "%.17g\t%.17g\t%d\n", posScores[i], rows[i].lod, rows[i].culprit);
        std::fprintf(out.get(), "# positive model\n");
        pos.dump(out.get());
        if (neg) {
            std::fprintf(out.get(), "# negative model\n");
            neg->dump(out.get());
        }
        // Both files are committed only after everything has been written, so an exception in any
        // earlier step leaves them uncommitted.
        if (traceFile.get()) traceFile.commit();
        out.commit();
    }

private:
    // Runs EM for one model on the run's pool, with a callback that writes the trace when one is
    // wanted. The label tells the two models' blocks apart in the shared trace file.
    void fit(GaussianMixtureModel& model, std::vector<Datum*>& data, const char* label, FILE* traceOut) {
        model.coop = context->pool;
        if (traceOut)
            model.onIteration = [&model, label, traceOut](int iter, double delta) {
                std::fprintf(traceOut, "%s iter %d delta %.17g\n", label, iter, delta);
                writeComponents(model, traceOut);
            };
        model.expectationMaximization(data);
        // Written once more after EM returns, so the last block shows the parameters used for
        // scoring.
        if (traceOut) {
            std::fprintf(traceOut, "%s final\n", label);
            writeComponents(model, traceOut);
        }
    }

    // Writes one line per component: index, log10 weight, probSum, the three hp values, the mean,
    // then sigma row by row. Two annotations give 6 + 2 + 4 = 12 columns. Seventeen significant
    // digits let a double be read back exactly, so two traces can be compared bit for bit.
    static void writeComponents(const GaussianMixtureModel& model, FILE* out) {
        for (size_t k = 0; k < model.gaussians.size(); ++k) {
            const BayesianMultivariateGaussian* g = model.gaussians[k];
            std::fprintf(out, "%zu\t%.17g\t%.17g\t%.17g\t%.17g\t%.17g", k, model.mixtureWeightLog10[k], g->probSum,
                         g->hp_a, g->hp_b, g->hp_lambda);
            for (size_t i = 0; i < g->mu.size(); ++i) std::fprintf(out, "\t%.17g", g->mu[i]);
            for (size_t i = 0; i < g->sigma.size1(); ++i)
                for (size_t j = 0; j < g->sigma.size2(); ++j) std::fprintf(out, "\t%.17g", g->sigma(i, j));
            std::fprintf(out, "\n");
        }
    }

    void readMatrix() {
        std::ifstream in(matrix);
        if (!in) throw std::runtime_error(name + ": cannot open " + matrix + ": " + std::strerror(errno));
        std::string line;
        size_t lineNo = 0;
        while (std::getline(in, line)) {
            // Counts skipped lines too, so that error messages give the line number as seen in the
            // file.
            ++lineNo;
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f;
            split(line.c_str(), "\t", f);
            const std::string where = matrix + " line " + std::to_string(lineNo);
            // The first data row sets the number of annotations and later rows must match it.
            // Testing for fewer than two fields first keeps the unsigned f.size() - 2 from
            // wrapping.
            if (f.size() < 2 || (!rows.empty() && f.size() - 2 != dims))
                throw std::runtime_error(name + ": " + where + ": expected " +
                                         (rows.empty() ? std::string("annotations and two flags")
                                                       : std::to_string(dims + 2) + " columns"));
            // Five fields mean three annotations, with the training flag in f[3] and the negative
            // flag in f[4].
            dims = f.size() - 2;
            VariantDatum d;
            d.prior = 0.0;
            d.x.resize(dims);
            d.missing.assign(dims, false);
            for (size_t a = 0; a < dims; ++a) {
                if (f[a] == "." || f[a] == "nan" || f[a] == "NaN") {
                    // A placeholder only: close replaces it with a random draw, finding the cell
                    // by its missing flag.
                    d.x[a] = NAN;
                    d.missing[a] = true;
                } else {
                    d.x[a] = checkedReal(name, where, f[a].c_str(), -1e300, 1e300);
                }
            }
            d.training = checkedInt(name, where, f[dims].c_str(), 0, 1) == 1;
            d.bad = checkedInt(name, where, f[dims + 1].c_str(), 0, 1) == 1;
            rows.push_back(std::move(d));
        }
        // getline also stops on a read error, and without this test a partly read matrix would
        // pass for a complete one.
        if (in.bad()) throw std::runtime_error(name + ": cannot read " + matrix);
    }

    std::string matrix, trace, output;
    long long seed = 47382911;
    MixtrainParams params;
    // Annotations per row, without the two flag columns; 0 until readMatrix has seen a data row.
    size_t dims = 0;
    std::vector<VariantDatum> rows;
};

TemplateAlgoBuilder<MixFit> gMixFit("_MixFit", "_test");

}  // namespace
