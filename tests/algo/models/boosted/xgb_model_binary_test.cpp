// The binary form of xgboost's JSON models against the library itself: a model read through it
// saves back the very JSON text it came from and predicts the same bits; text the conversion
// refuses falls back to the library's own reading and message. Also the JSON scanner under it.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/models/boosted/json_scan.h"
#include "algo/models/boosted/xgb_booster.h"
#include "algo/models/boosted/xgb_model_binary.h"

namespace {

// 300 rows of five columns: numeric ones with gaps and infinities, two categorical ones (0-5 and
// 0-2), so that trees hold NaN-free numeric splits, categorical splits (NaN split values, category
// lists) and default directions both ways.
struct Data {
    std::vector<double> values;
    std::vector<float> labels;
    uint64_t rows = 300, cols = 5;
    Data() {
        uint64_t s = 777;
        auto next = [&s]() {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            return (double)(s >> 11) / 9007199254740992.0;
        };
        for (uint64_t i = 0; i < rows; ++i) {
            const double c1 = (double)(int)(6 * next()), c2 = (double)(int)(3 * next());
            double x0 = 1e6 * (next() - 0.5), x1 = next();
            if (i % 5 == 1) x0 = NAN;
            if (i % 11 == 2) x1 = i % 2 ? INFINITY : -INFINITY;
            values.insert(values.end(), {x0, c1, x1, c2, 1e-30 * next()});
            int label = ((int)c1 + (x0 > 0 ? 1 : 0) + (c2 == 1 ? 2 : 0)) % 4;
            if (next() < 0.15) label = (label + 3) % 4;
            labels.push_back((float)label);
        }
    }
};

XgbBooster trainedModel(const XgbMatrix& m, int rounds) {
    XgbBooster b({&m});
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"objective", "multi:softprob"}, {"num_class", "4"}, {"tree_method", "hist"}, {"max_depth", "5"},
             {"max_cat_to_onehot", "1"}, {"eta", "0.3"}, {"seed", "3"}, {"nthread", "1"}})
        b.setParam(k, v);
    for (int i = 0; i < rounds; ++i) b.updateOneIter(i, m);
    return b;
}

class XgbModelBinary : public ::testing::Test {
protected:
    void SetUp() override {
        matrix = std::make_unique<XgbMatrix>(xgbMatrixValues(data.values), data.rows, data.cols);
        matrix->setLabels(data.labels);
        matrix->setFeatureTypes({"q", "c", "q", "c", "q"});
    }
    Data data;
    std::unique_ptr<XgbMatrix> matrix;
};

}  // namespace

TEST_F(XgbModelBinary, ReadsBackTheSameModel) {
    for (int rounds : {1, 12}) {
        const std::string json = trainedModel(*matrix, rounds).saveJson();
        // The cases that matter are in the model: categorical splits, NaN split values, both directions.
        ASSERT_NE(json.find("NaN"), std::string::npos);
        ASSERT_NE(json.find("\"categories\":[0"), std::string::npos);
        const std::string binary = xgbBinaryModel(json);
        ASSERT_EQ(binary.substr(0, 2), "{L");
        const XgbBooster viaBinary = XgbBooster::fromJsonModel(json, 1);
        // The library writes the model it read as the same text, number for number.
        EXPECT_TRUE(viaBinary.saveJson() == json) << rounds << " rounds";
        const std::vector<float> want = XgbBooster::fromBuffer(json).predict(*matrix);
        const std::vector<float> got = viaBinary.predict(*matrix);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
    }
}

TEST_F(XgbModelBinary, TextTheConversionRefusesIsReadByTheLibrary) {
    const std::string json = trainedModel(*matrix, 2).saveJson();
    struct Case {
        const char* what;
        std::string from, to;
    } cases[] = {
        {"a string in a tree array", "\"left_children\":[", "\"left_children\":[\"1\","},
        {"an index beyond 32 bits", "\"split_indices\":[", "\"split_indices\":[4294967296,"},
        {"a direction beyond a byte", "\"default_left\":[", "\"default_left\":[256,"},
        {"a float beyond float's range", "\"loss_changes\":[", "\"loss_changes\":[1E39,"},
    };
    for (const Case& c : cases) {
        std::string text = json;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.what;
        text.replace(at, c.from.size(), c.to);
        EXPECT_THROW(xgbBinaryModel(text), std::invalid_argument) << c.what;
        // The library's own reading decides, and its message names the step.
        try {
            XgbBooster::fromJsonModel(text, 1);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("loading a model: ", 0), 0u) << c.what << ": " << e.what();
        }
    }
    for (const std::string bad : {"", "{", "{\"learner\":}", "[1,2", "{\"a\":1} x", "{\"a\":tru}"}) {
        EXPECT_THROW(xgbBinaryModel(bad), std::invalid_argument) << bad;
        EXPECT_THROW(XgbBooster::fromJsonModel(bad, 1), std::runtime_error) << bad;
    }
}

// The library follows child indices and split features unchecked (a child out of range crashes
// its prediction): such trees are refused before the library sees the model in any form.
TEST_F(XgbModelBinary, TreesThatWouldLeadPredictionAstrayAreRefused) {
    const std::string json = trainedModel(*matrix, 2).saveJson();
    // The first value of the first array `key` of the text set to `to`; the first tree's root splits.
    auto firstValue = [&](const std::string& key, const std::string& to) {
        std::string text = json;
        const size_t at = text.find("\"" + key + "\":[");
        EXPECT_NE(at, std::string::npos) << key;
        const size_t from = at + key.size() + 4;
        text.replace(from, text.find_first_of(",]", from) - from, to);
        return text;
    };
    struct Case {
        const char* what;
        std::string text, want;
    } cases[] = {
        {"a child beyond the nodes", firstValue("left_children", "99999"), "node 0 has the child 99999 of"},
        {"a negative child", firstValue("right_children", "-7"), "node 0 has the child -7 of"},
        {"a loop to the root", firstValue("left_children", "0"), "node 0 is reached twice"},
        {"a feature the rows lack", firstValue("split_indices", "5"), "splits on feature 5 of rows of 5"},
    };
    for (const Case& c : cases) {
        try {
            xgbBinaryModel(c.text);
            ADD_FAILURE() << c.what << ": converted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << c.what << ": " << e.what();
        }
        try {
            XgbBooster::fromJsonModel(c.text, 1);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const std::runtime_error& e) {
            // Refused by the check, not by the library's reading of the text.
            EXPECT_EQ(std::string(e.what()).find("loading a model"), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // The untouched model and a root made a leaf (its children then unread) still convert.
    EXPECT_NO_THROW(xgbBinaryModel(json));
    EXPECT_NO_THROW(xgbBinaryModel(firstValue("left_children", "-1")));
}

TEST(XgbModelBinaryForm, ValuesAsTheLibraryWritesThem) {
    // Keys carry an int64 length; arrays a count and no end mark; numbers as int64 or float32, big-endian.
    using namespace std::string_literals;
    EXPECT_EQ(xgbBinaryModel(R"({"a":[1,-2.5,"x",true,null]})"),
              "{L\0\0\0\0\0\0\0\1a[#L\0\0\0\0\0\0\0\5L\0\0\0\0\0\0\0\1d\xc0\x20\0\0SL\0\0\0\0\0\0\0\1xTZ}"s);
    // Inside a tree, the per-node arrays are typed.
    EXPECT_EQ(xgbBinaryModel(R"({"trees":[{"parents":[2147483647,-1],"default_left":[0,1],"sum_hessian":[NaN]}]})"),
              "{L\0\0\0\0\0\0\0\5trees[#L\0\0\0\0\0\0\0\1{L\0\0\0\0\0\0\0\7parents[$l#L\0\0\0\0\0\0\0\2\x7f\xff\xff\xff\xff\xff\xff\xff"
              "L\0\0\0\0\0\0\0\x0c" "default_left[$U#L\0\0\0\0\0\0\0\2\0\1"
              "L\0\0\0\0\0\0\0\x0bsum_hessian[$d#L\0\0\0\0\0\0\0\1\x7f\xc0\0\0}}"s);
}

TEST(JsonScan, Strings) {
    struct Case {
        const char* text;
        std::string want;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("a\"b\\c\/d\n\t\r\b\f")", "a\"b\\c/d\n\t\r\b\f"},
        {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("")", ""},
    };
    for (const Case& c : cases) {
        JsonScan s(c.text);
        EXPECT_EQ(s.string(), c.want) << c.text;
        s.expectEnd();
    }
    for (const char* bad : {R"("open)", R"("\x")", R"("\ud83d")", R"("\ude00")", "\"a\nb\"", R"("\u12")", "x"}) {
        JsonScan s(bad);
        EXPECT_THROW(s.string(), std::invalid_argument) << bad;
    }
}

TEST(JsonScan, NumbersAndRawValues) {
    for (const char* n : {"0", "-12", "3.25", "1E-7", "-0E0", "6.5e+3", "NaN", "-Infinity", "Infinity"}) {
        const std::string text = std::string(" ") + n + " ";  // the scanner views it: it must outlive s
        JsonScan s(text);
        EXPECT_EQ(s.number(), n);
        s.expectEnd();
    }
    for (const char* bad : {"-", "1.", "1e", ".5", "+1", "abc"}) {
        JsonScan s(bad);
        EXPECT_THROW(s.number(), std::invalid_argument) << bad;
    }
    JsonScan s(R"( {"a":[1,"]}",{"b":null}],"c":"}"} , true)");
    EXPECT_EQ(s.rawValue(), R"({"a":[1,"]}",{"b":null}],"c":"}"})");
    s.expect(',');
    EXPECT_EQ(s.rawValue(), "true");
    s.expectEnd();
    JsonScan open(R"({"a":[1,2})");
    EXPECT_THROW(open.rawValue(), std::invalid_argument);
}
