/*
 * Writes encrypted model files, reads them back, and then hands such files to a variant caller
 * through its --model option. The key and certificate are chosen by two environment variables,
 * which are state of the whole process, so a test has to set them before it seals or opens
 * anything. One generated key set serves all tests, and a Python script working with openssl acts
 * as an independent second implementation. The option tests seal a small JSON text, build a caller
 * from command words and look at its settings or at the message of the exception.
 */
#include "algo/models/model_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A throwaway key pair made with openssl: PEM key and certificate, and their DER forms.
struct Keys {
    // Owns the directory that all the paths below point into, so they are usable only while this
    // object lives.
    TempDir dir;
    std::string key, cert, keyDer, certDer, otherKey;
    Keys() {
        const std::string d = dir.path();
        int st = 0;
        // The && chain stops at the first failing command, so st covers all four. -nodes leaves
        // the key without a passphrase, which would otherwise be asked for. other.pem is unrelated
        // to the certificate and serves as the wrong key.
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
                "/cert.pem -subj /CN=model -days 2 2>&1 && openssl rsa -in " + d + "/key.pem -outform DER -traditional -out " +
                d + "/key.der 2>&1 && openssl x509 -in " + d + "/cert.pem -outform DER -out " + d +
                "/cert.der 2>&1 && openssl genrsa -out " + d + "/other.pem 2048 2>&1",
            &st);
        // ASSERT_EQ cannot be used in a constructor because it returns a value, so a failure here
        // is recorded and the paths are still filled in.
        EXPECT_EQ(st, 0);
        key = d + "/key.pem", cert = d + "/cert.pem", keyDer = d + "/key.der", certDer = d + "/cert.der";
        otherKey = d + "/other.pem";
    }
};

// The pair is made on the first call and kept until the process ends, so openssl generates keys
// once and not per test.
const Keys& keys() {
    static Keys k;
    return k;
}

// An empty string removes the variable instead of setting it to "". Both are written on each call,
// so nothing chosen by an earlier test survives.
void useKeys(const std::string& key, const std::string& cert) {
    if (key.empty()) unsetenv("MORVATEL_MODEL_KEY"); else setenv("MORVATEL_MODEL_KEY", key.c_str(), 1);
    if (cert.empty()) unsetenv("MORVATEL_MODEL_CERT"); else setenv("MORVATEL_MODEL_CERT", cert.c_str(), 1);
}

std::string captureStderr(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Opens (or seals) a model file with openssl and Python's zlib, independently of our code.
const char* kOracle = R"PY(
import atexit, base64, os, shutil, subprocess, sys, zlib, tempfile
mode, path, key = sys.argv[1], sys.argv[2], sys.argv[3]
tmp = tempfile.mkdtemp()
atexit.register(shutil.rmtree, tmp, True)
def sh(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout
if mode == "open":
    lines = open(path, "rb").read().split(b"\n")
    block = base64.b64decode(b"".join(l for l in lines if l and not l.startswith(b"#")))
    k = int.from_bytes(block[:4], "little")
    open(tmp + "/ek", "wb").write(block[4:4 + k])
    aes = sh(["openssl", "pkeyutl", "-decrypt", "-inkey", key, "-in", tmp + "/ek"])
    iv = block[4 + k:4 + k + 16]
    plain = sh(["openssl", "enc", "-d", "-aes-128-cbc", "-K", aes.hex(), "-iv", iv.hex()], block[4 + k + 16:])
    sys.stdout.buffer.write(zlib.decompress(plain))
else:
    size = int(sys.argv[4]) if len(sys.argv) > 4 else -1
    if size >= 0:
        z = zlib.compressobj()
        packed = b"".join(z.compress(bytes(1 << 20)) for _ in range(size >> 20)) + z.flush()
    else:
        packed = zlib.compress(sys.stdin.buffer.read())
    aes, iv = os.urandom(16), os.urandom(16)
    open(tmp + "/aes", "wb").write(aes)
    ek = sh(["openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", key, "-in", tmp + "/aes"])
    ct = sh(["openssl", "enc", "-aes-128-cbc", "-K", aes.hex(), "-iv", iv.hex()], packed)
    block = len(ek).to_bytes(4, "little") + ek + iv + ct
    text = base64.b64encode(block)
    open(path, "wb").write(b"#sealed by openssl\n" + b"".join(text[i:i + 64] + b"\n" for i in range(0, len(text), 64)))
)PY";

// Returns the start of a shell command, to be followed by "open file key" or "seal file
// certificate". The script fixes the format: a little-endian 4-byte length K, K bytes of
// RSA-encrypted AES key, a 16-byte IV, then the AES-128-CBC text of a zlib stream, all in base64.
// Sealing takes the body from standard input, or makes zeros when a size is given.
std::string oracleScript(const TempDir& dir) {
    const std::string p = dir / "oracle.py";
    writeFile(p, kOracle);
    return testsupport::python3() + " " + p;
}

}  // namespace

// Round trips over bodies and headers; the layout is header, then base64 lines of 64 characters.
TEST(ModelFile, RoundTripsAndLayout) {
    TempDir dir;
    std::string big(10 << 20, 0);
    std::mt19937 rng(1);
    // The literal has 19 characters and index 19 is its terminating NUL, so the body also holds
    // zero bytes and a reader that stops at the first one would fail. The fixed seed gives the
    // same text on each run.
    for (char& c : big) c = "ACGT{}:,\"0123456789"[rng() % 20];
    // The third pair has no certificate: the private key alone must be enough to write a file as
    // well as to read it.
    struct Key {
        std::string key, cert;
    } pairs[] = {{keys().key, keys().cert}, {keys().keyDer, keys().certDer}, {keys().key, ""}};
    const std::string bodies[] = {"", "x", "{\"model_ID\":\"m1\"}\n", big};
    const std::string headers[] = {"", "#one line", "#a\n#b\n"};
    for (const Key& k : pairs) {
        useKeys(k.key, k.cert);
        for (const std::string& body : bodies)
            for (const std::string& header : headers) {
                const std::string f = dir / "m.model";
                ASSERT_TRUE(writeModelFile(f, header, body));
                // The stale text must be gone even when the stored body is empty.
                std::string h, b = "stale";
                ASSERT_TRUE(readModelFile(f, h, b));
                // A header without a final newline comes back with one: "#one line" reads as "#one
                // line\n", while an empty header stays empty.
                EXPECT_EQ(h, header.empty() || header.back() == '\n' ? header : header + "\n");
                // EXPECT_TRUE with the size keeps a failure from printing ten megabytes of text.
                EXPECT_TRUE(b == body) << body.size();
            }
    }
    useKeys(keys().key, keys().cert);
    ASSERT_TRUE(writeModelFile(dir / "m.model", "#h", std::string(100, 'a')));
    const std::string text = readFile(dir / "m.model");
    ASSERT_EQ(text.compare(0, 3, "#h\n"), 0);
    size_t p = 3, lines = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        ASSERT_NE(nl, std::string::npos);
        // Another newline further on means that this is not the last line; only the last one may
        // be shorter than 64.
        if (text.find('\n', nl + 1) != std::string::npos) {
            EXPECT_EQ(nl - p, 64u);
        }
        p = nl + 1;
        ++lines;
    }
    // 4 + 256 + 16 + one or two AES blocks of a short zlib stream: 292 or 308 bytes, 6 or 7 lines.
    EXPECT_GE(lines, 6u);
    EXPECT_LE(lines, 7u);
}

// openssl and Python's zlib open our files, and a file they seal opens with readModelFile.
TEST(ModelFile, IndependentOracle) {
    ASSERT_TRUE(testsupport::toolPresent("openssl"));
    TempDir dir;
    const std::string oracle = oracleScript(dir);
    useKeys(keys().key, keys().cert);
    const std::string body = "{\"algo_name\":\"_SiteCall\",\"algo_param\":\"--call_conf 20\"}";
    ASSERT_TRUE(writeModelFile(dir / "ours.model", "#ours\n", body));
    int st = 0;
    EXPECT_EQ(run(oracle + " open " + (dir / "ours.model") + " " + keys().key, &st), body);
    EXPECT_EQ(st, 0);
    // This text differs from the first body, so a match below cannot come from the file written by
    // our own code.
    writeFile(dir / "body.txt", body + " from openssl");
    run(oracle + " seal " + (dir / "theirs.model") + " " + keys().cert + " < " + (dir / "body.txt"), &st);
    ASSERT_EQ(st, 0);
    std::string h, b;
    ASSERT_TRUE(readModelFile(dir / "theirs.model", h, b));
    EXPECT_EQ(h, "#sealed by openssl\n");
    EXPECT_EQ(b, body + " from openssl");
}

// Another key, damaged bytes, a lying length field, a compression bomb and a missing key all fail
// with one clear message.
TEST(ModelFile, FailuresAreClear) {
    ASSERT_TRUE(testsupport::toolPresent("openssl"));
    TempDir dir;
    useKeys(keys().key, keys().cert);
    const std::string f = dir / "m.model";
    ASSERT_TRUE(writeModelFile(f, "#h\n", "{\"x\":1}"));
    const std::string good = readFile(f);
    // Reads the given bytes under whichever key is set at the time of the call, so useKeys has to
    // run first. ok starts as true, so only the return value of readModelFile can make the check
    // pass.
    auto expectFail = [&](const std::string& bytes, const std::string& message, const char* what) {
        writeFile(dir / "bad.model", bytes);
        std::string h, b;
        bool ok = true;
        std::string err = captureStderr([&] { ok = readModelFile(dir / "bad.model", h, b); });
        EXPECT_FALSE(ok) << what;
        EXPECT_NE(err.find(message), std::string::npos) << what << ": " << err;
    };
    expectFail(good.substr(0, good.size() / 2) + "\n", "Failed to decode model data", "truncated");
    std::string flipped = good;
    // The replacement always differs from what it replaces: an 'A' becomes 'B' and anything else
    // becomes 'A'.
    flipped[good.size() - 10] = flipped[good.size() - 10] == 'A' ? 'B' : 'A';
    expectFail(flipped, "Failed to decode model data", "tampered");
    expectFail("#only a header\n", "Failed to decode model data", "no body");
    // K = 0xFFFFFFF0 in an otherwise whole block.
    std::string k = run(testsupport::python3() + " -c \"import base64,sys; l=open('" + f +
                        "','rb').read().split(b'\\n'); b=bytearray(base64.b64decode(b''.join(l[1:]))); "
                        "b[0:4]=(0xFFFFFFF0).to_bytes(4,'little'); sys.stdout.write(base64.b64encode(bytes(b)).decode())\"");
    expectFail("#h\n" + k + "\n", "Failed to decode model data", "length field");
    // A gigabyte of zeros, more than any model text may hold.
    int st = 0;
    // The size makes the script compress 1024 blocks of one megabyte. Deflate packs zeros about a
    // thousandfold, so the file itself stays near a megabyte and its size gives no warning.
    run(oracleScript(dir) + " seal " + (dir / "bomb.model") + " " + keys().cert + " " + std::to_string(1 << 30), &st);
    ASSERT_EQ(st, 0);
    expectFail(readFile(dir / "bomb.model"), "Failed to decode model data", "bomb");
    useKeys(keys().otherKey, "");
    expectFail(good, "Failed to decode model data", "other key");
    useKeys("", "");
    expectFail(good, "MORVATEL_MODEL_KEY is not set", "no key");
    bool ok = true;
    std::string err = captureStderr([&] { ok = writeModelFile(dir / "n.model", "", "x"); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("MORVATEL_MODEL_KEY is not set"), std::string::npos) << err;
    // A refused write must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "n.model"));
    // Leaving the certificate out is allowed, but naming one that cannot be read is an error; the
    // writer does not fall back to the key.
    useKeys(keys().key, dir / "missing.pem");
    err = captureStderr([&] { ok = writeModelFile(dir / "n.model", "", "x"); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("cannot read the model certificate file"), std::string::npos) << err;
    useKeys(keys().key, keys().cert);
    // The first header line is valid, so this fails only if each line is checked and not just the
    // start of the text.
    err = captureStderr([&] { ok = writeModelFile(dir / "n.model", "#fine\nnot a comment\n", "x"); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("does not start with '#': not a comment"), std::string::npos) << err;
    err = captureStderr([&] { ok = writeModelFile(dir / "no/such/dir.model", "", "x"); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("Failed to create model file"), std::string::npos) << err;
    std::string h, b;
    err = captureStderr([&] { ok = readModelFile(dir / "none.model", h, b); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("Failed to open model file"), std::string::npos) << err;
    // On Linux this device opens normally but fails writes as if the disk were full. With buffered
    // output such an error may appear only at flush or close, and it still has to be reported.
    if (std::filesystem::exists("/dev/full")) {
        err = captureStderr([&] { ok = writeModelFile("/dev/full", "", std::string(100000, 'x')); });
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find("Failed to write to model file"), std::string::npos) << err;
    }
}

// ---- --model on a caller ---------------------------------------------------------------------

#include "algo/vcalgo.h"
#include "base/options.h"

namespace {

// A caller that parses like the real ones: model words first, then its options.
class ModelCaller : public VariantCallAlgo {
public:
    // applyModelOption gets the addresses of both parameters because it may put a longer word list
    // in their place. The parsing below must use them afterwards, or the words from the model
    // would be missed.
    ModelCaller(int argc, char** argv) : VariantCallAlgo(nullptr, argc, argv) {
        applyModelOption(&argc, &argv);
        OptionSet opts;
        opts.take(annotationOptions(), *this)
            .take(genotypingOptions(EmitModes::GVCF), *this)
            .take(priorOptions(), *this)
            .take(givenOptions(), *this)
            .take(modelFileOptions(), *this);
        // parseAll returns the index of the first word it did not take; from there on the words
        // count as plain arguments.
        for (int i = opts.parseAll(name, argc, argv); i < argc; ++i) rest.push_back(argv[i]);
    }
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext*) override { return nullptr; }
    std::vector<std::string> rest;
};

// The words are taken by value because argv needs writable characters. The pointers are collected
// only after the insert, which may move the strings and leave earlier pointers dangling. The
// closing null is not part of the count.
std::unique_ptr<ModelCaller> makeModelCaller(std::vector<std::string> words) {
    std::vector<char*> argv;
    words.insert(words.begin(), "_SiteCall");
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return std::make_unique<ModelCaller>((int)words.size(), argv.data());
}

// Leaves the key set and the certificate unset, so a caller built right afterwards can open the
// file.
std::string sealModel(const TempDir& dir, const std::string& name, const std::string& json) {
    const std::string path = dir.path() + "/" + name;
    useKeys(keys().key, "");
    EXPECT_TRUE(writeModelFile(path, "#model\n", json));
    return path;
}

// Returns the message of the invalid_argument thrown, or "" when the caller is built. Both paths
// end the capture, since googletest allows only one at a time and the next CaptureStderr would
// abort. What was written to stderr is dropped, so only the exception text is judged.
std::string refusal(const std::vector<std::string>& words) {
    try {
        testing::internal::CaptureStderr();
        makeModelCaller(words);
        testing::internal::GetCapturedStderr();
    } catch (const std::invalid_argument& e) {
        testing::internal::GetCapturedStderr();
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ModelOption, ModelWordsActAsTypedInPlaceOfTheOption) {
    TempDir dir;
    const std::string m = sealModel(dir, "m.model",
        R"({"algo_name":"_SiteCall","model_ID":"v1.2","algo_param":"--call_conf 12.5 --emit_mode=gvcf --annotation AC,!MQ"})");
    // Both spellings give the same result; the model's words go where the option stood, so a word
    // typed after it wins.
    for (auto words : std::vector<std::vector<std::string>>{{"--model", m, "--emit_conf", "7", "out.vcf"},
                                                            {"--model=" + m, "--emit_conf", "7", "out.vcf"}}) {
        auto c = makeModelCaller(words);
        EXPECT_DOUBLE_EQ(c->settings().callConf, 12.5);
        EXPECT_DOUBLE_EQ(c->settings().emitConf, 7);
        EXPECT_EQ(c->settings().emitMode, VariantCallAlgo::EMIT_GVCF);
        EXPECT_EQ(c->annotations().optionWords(), (std::vector<std::string>{"AC", "!MQ"}));
        EXPECT_EQ(c->rest, std::vector<std::string>{"out.vcf"});
        EXPECT_EQ(c->modelId(), "v1.2");
        EXPECT_EQ(c->modelPath(), m);
        EXPECT_NE(std::find(c->vcfHeader().meta.begin(), c->vcfHeader().meta.end(), "MorvatelModelID=v1.2"),
                  c->vcfHeader().meta.end());
    }
    // The model stands after the typed 40, so its 12.5 comes later in the word list and wins.
    auto late = makeModelCaller({"--call_conf", "40", "--model", m});
    EXPECT_DOUBLE_EQ(late->settings().callConf, 12.5);
    // Without the option nothing changes.
    auto plain = makeModelCaller({"--call_conf", "40"});
    EXPECT_DOUBLE_EQ(plain->settings().callConf, 40);
    EXPECT_TRUE(plain->modelPath().empty());
}

TEST(ModelOption, BlanksOnlySeparateTheModelsWords) {
    TempDir dir;
    // Taken from a caller without options, so the test does not repeat the default as a number.
    const double byDefault = makeModelCaller({})->settings().callConf;
    // An empty parameter text and stray blanks add no word: the caller sees only its own output.
    const std::vector<std::pair<const char*, double>> rows = {
        {"", byDefault}, {" ", byDefault}, {"  --call_conf   12.5  ", 12.5}};
    for (const auto& [param, callConf] : rows) {
        SCOPED_TRACE(std::string("algo_param \"") + param + "\"");
        const std::string m =
            sealModel(dir, "m.model", std::string(R"({"algo_name":"_SiteCall","algo_param":")") + param + "\"}");
        auto c = makeModelCaller({"--model", m, "out.vcf"});
        // An empty word made from stray blanks would turn up here beside the output name, or make
        // the caller refuse the model.
        EXPECT_EQ(c->rest, std::vector<std::string>{"out.vcf"});
        EXPECT_DOUBLE_EQ(c->settings().callConf, callConf);
    }
}

TEST(ModelOption, RefusesWordsOutsideTheAllowListAndBadModels) {
    TempDir dir;
    // The rows cover long and short options, the = spelling, a nested --model and a plain word,
    // which could otherwise add an output file. The strings are raw, so \n reaches the JSON parser
    // as an escape and becomes a real control character only there.
    struct Row {
        const char* json;
        const char* message;
    } rows[] = {
        {R"({"algo_param":"--dbsnp /etc/passwd"})", "option --dbsnp may not be set by a model"},
        {R"({"algo_param":"-d x"})", "option -d may not be set by a model"},
        {R"({"algo_param":"--given=x.vcf"})", "option --given=x.vcf may not be set by a model"},
        {R"({"algo_param":"--model other"})", "option --model may not be set by a model"},
        {R"({"algo_param":"--call_conf 10 extra.vcf"})", "option extra.vcf may not be set by a model"},
        {R"({"algo_param":"--call_conf"})", "option --call_conf has no value"},
        {R"({"algo_param":5})", "algo_param is not a string"},
        {R"({"model_ID":"a\nb"})", "model_ID holds a control character"},
        {R"({"algo_name":"Pilecall"})", "_SiteCall: Incompatible model file "},
        {R"({"algo_param": )", "_SiteCall: Invalid model file "},
        {R"([1,2])", "the model is not a JSON object"},
    };
    int i = 0;
    for (const Row& r : rows) {
        std::string file = std::to_string(i++);
        file.append(".model");
        const std::string m = sealModel(dir, file, r.json);
        const std::string err = refusal({"--model", m, "out.vcf"});
        EXPECT_NE(err.find(r.message), std::string::npos) << r.json << " -> " << err;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(err.rfind("_SiteCall: ", 0), 0u) << err;
        // Complaints about a single option must also name the model file, as the user never typed
        // that option.
        if (std::string(r.message).find("option") == 0) {
            EXPECT_NE(err.find(m), std::string::npos) << err;
        }
    }
    // --model is the last word here, so no file name follows it.
    EXPECT_EQ(refusal({"out.vcf", "--model"}), "_SiteCall: Missing model file name");
}

TEST(ModelOption, BrokenModelOrMissingKeyFailsToLoad) {
    TempDir dir;
    const std::string good = sealModel(dir, "good", R"({"algo_param":"--call_conf 1"})");
    std::string text = readFile(good);
    text[text.size() - 10] = text[text.size() - 10] == 'A' ? 'B' : 'A';
    writeFile(dir.path() + "/bad", text);
    useKeys(keys().key, "");
    // A damaged file, an absent one, the wrong key and no key at all give the same exception text,
    // which names the path.
    EXPECT_EQ(refusal({"--model", dir.path() + "/bad"}), "_SiteCall: Failed to load from model file " + dir.path() + "/bad");
    EXPECT_EQ(refusal({"--model", dir.path() + "/none"}), "_SiteCall: Failed to load from model file " + dir.path() + "/none");
    useKeys(keys().otherKey, "");
    EXPECT_EQ(refusal({"--model", good}), "_SiteCall: Failed to load from model file " + good);
    useKeys("", "");
    EXPECT_EQ(refusal({"--model", good}), "_SiteCall: Failed to load from model file " + good);
}
