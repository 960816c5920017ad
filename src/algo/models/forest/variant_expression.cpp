/*
 * Turns the texts of arithmetic expressions into one program of 32-bit words and runs it on the
 * values of a VCF record. The constructor takes each text through the parser, which builds a
 * syntax tree, and through the compiler, which walks the tree and appends instructions in postfix
 * order. Equal variables share one slot across the whole list; after the last text the variables
 * are checked against the header and indexed by field name. An evaluation fills a local slot array
 * from the record, NaN where nothing is found, and then runs each expression over those slots.
 */
#include "algo/models/forest/variant_expression.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <tuple>
#include <variant>

namespace ast {

// checkFields walks the map in this order, so of several unusable fields the one that sorts first
// is reported, wherever it stands in the texts.
bool operator<(const variable& a, const variable& b) {
    // std::optional orders "none" before any value, as the map wants.
    return std::tie(a.sample, a.name, a.subscript) < std::tie(b.sample, b.name, b.subscript);
}

// As the first alternative of operand, this is what a default-constructed operand holds until a
// rule assigns it; the compiler refuses it.
struct nil {};
struct unary;
struct expression;

// The first five join two operands and stand in expression::rest; the last two are signs and stand
// in unary::op.
enum optoken : int {
    op_plus = 0,
    op_minus = 1,
    op_times = 2,
    op_divide = 3,
    op_mod = 4,
    op_positive = 5,
    op_negative = 6,
};

using operand = std::variant<nil, double, variable, std::unique_ptr<unary>, std::unique_ptr<expression>>;

struct unary {
    optoken op;
    operand value;
};

// A chain of operators of one precedence level, applied from the left: 10 - 4 - 3 is first 10 with
// rest (-, 4), (-, 3) and gives 3. With rest empty, the value is that of first.
struct expression {
    operand first;
    std::vector<std::pair<optoken, operand>> rest;
};

}  // namespace ast

namespace {

// Deeper nesting than this is refused as unparsable: the parser recurses once per level, and
// a model file is outside input.
constexpr int kMaxNesting = 1000;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// Recursive descent, one method per precedence level: additive calls multiplicative, then
// unaryRule, then primary, which calls additive again inside parentheses. A rule that returns
// false has consumed nothing but blanks, so its caller may try another form; after an operator or
// opening bracket is consumed, a missing part throws through expected. The text is held by
// reference and must outlive the parser.
class Parser {
public:
    explicit Parser(const std::string& text) : s(text) {}

    // The whole text as one expression; false when it does not parse or more than blanks remain.
    bool parse(ast::expression& out) {
        skip();
        if (!additive(out)) return false;
        skip();
        return p == s.size();
    }

private:
    // Past the end this gives NUL, which no rule accepts, so the rules can look ahead without
    // length checks.
    char at(size_t i) const { return i < s.size() ? s[i] : '\0'; }
    void skip() {
        while (p < s.size() && isBlank(s[p])) ++p;
    }
    [[noreturn]] void expected(const char* what) const {
        throw ExpectationFailure("Expectation failure in expression " + s + ": expected " + what + " at position " +
                                 std::to_string(p));
    }
    // The word must be given in lower-case letters: OR with 0x20 turns 'N' (0x4E) into 'n' (0x6E)
    // and keeps 'n'. Only a prefix is compared, which is why number tests for infinity after inf
    // has matched.
    bool matchWord(size_t at, const char* word) const {
        const size_t n = std::strlen(word);
        if (at + n > s.size()) return false;
        for (size_t i = 0; i < n; ++i)
            if ((s[at + i] | 0x20) != word[i]) return false;
        return true;
    }

    // A real number with an optional sign: digits with an optional fraction (a leading or a
    // trailing dot is fine) and exponent, or nan, inf, infinity in any letter case.
    bool number(double& v) {
        // Scans with q and moves p only on success, so the sign in -MQ stays unread and unaryRule
        // can take it as an operator.
        size_t q = p;
        bool negative = false;
        if (at(q) == '+' || at(q) == '-') negative = at(q++) == '-';
        if (matchWord(q, "nan")) {
            q += 3;
            // A bracketed part as in nan(1) is skipped with the word; without a closing bracket
            // only the three letters are taken.
            if (at(q) == '(') {
                const size_t close = s.find(')', q);
                if (close != std::string::npos) q = close + 1;
            }
            v = negative ? -NAN : NAN;
            p = q;
            return true;
        }
        if (matchWord(q, "inf")) {
            q += matchWord(q, "infinity") ? 8 : 3;
            v = negative ? -INFINITY : INFINITY;
            p = q;
            return true;
        }
        const size_t begin = p;
        size_t intDigits = 0, fracDigits = 0;
        while (isDigit(at(q))) ++q, ++intDigits;
        if (at(q) == '.') {
            size_t f = q + 1;
            while (isDigit(at(f))) ++f, ++fracDigits;
            // A dot needs a digit on at least one side: 5. and .5 are numbers, a lone dot is not.
            if (intDigits || fracDigits) q = f;
        }
        if (!intDigits && !fracDigits) return false;
        if (at(q) == 'e' || at(q) == 'E') {
            size_t e = q + 1;
            if (at(e) == '+' || at(e) == '-') ++e;
            const size_t digits = e;
            while (isDigit(at(e))) ++e;
            // An exponent without digits is not consumed: of 2e+ only the 2 is taken and p stops
            // at the e.
            if (e > digits) q = e;
        }
        // strtod gets just the scanned piece, sign included; on the open text it could take more,
        // such as hexadecimal 0x1F.
        v = std::strtod(s.substr(begin, q - begin).c_str(), nullptr);
        p = q;
        return true;
    }

    bool name(std::string& out) {
        if (!isNameStart(at(p))) return false;
        const size_t begin = p;
        while (isNameChar(at(p))) ++p;
        out = s.substr(begin, p - begin);
        return true;
    }

    bool unsignedInt(uint32_t& out) {
        if (!isDigit(at(p))) return false;
        uint64_t v = 0;
        size_t q = p;
        while (isDigit(at(q))) {
            v = v * 10 + (uint64_t)(at(q++) - '0');
            // Checking after each digit keeps v small enough that the next v * 10 + 9 fits in 64
            // bits. 4294967295 passes; 4294967296 returns false with p unmoved, which bracketed
            // turns into an exception.
            if (v > UINT32_MAX) return false;
        }
        out = (uint32_t)v;
        p = q;
        return true;
    }

    // Blanks may stand between the name and its brackets; the callers skip the ones after it.
    bool variableRule(ast::variable& v) {
        if (!name(v.name)) return false;
        skip();
        // The order is fixed: AD<0>[1] is read whole, while AD[1]<0> leaves the '<' unread and the
        // text does not parse.
        if (at(p) == '<') v.sample = bracketed("a sample index", '>');
        skip();
        if (at(p) == '[') v.subscript = bracketed("a subscript", ']');
        return true;
    }

    // After the opening bracket at p: an unsigned number and the closing bracket, both required.
    uint32_t bracketed(const char* what, char close) {
        ++p;
        skip();
        uint32_t k = 0;
        if (!unsignedInt(k)) expected(what);
        skip();
        if (at(p) != close) expected(close == '>' ? "\">\"" : "\"]\"");
        ++p;
        return k;
    }

    // The number is tried first, so nan and inf are values here, and a sign directly before digits
    // belongs to the constant: -5 compiles to one constant, - 5 to a constant and NEG.
    bool primary(ast::operand& out) {
        skip();
        double v = 0;
        if (number(v)) {
            out = v;
            return true;
        }
        ast::variable var;
        if (variableRule(var)) {
            out = std::move(var);
            return true;
        }
        if (at(p) != '(') return false;
        ++p;
        // Counts the parentheses open at this moment, since a closed pair is subtracted again:
        // (a)+(b) reaches 1, ((a)) reaches 2. The compiler recurses over the same nesting, so this
        // limit bounds it too.
        if (++depth > kMaxNesting) throw std::runtime_error("Failed to parse expression " + s);
        auto e = std::make_unique<ast::expression>();
        skip();
        if (!additive(*e)) expected("an expression");
        skip();
        if (at(p) != ')') expected("\")\"");
        ++p;
        --depth;
        out = std::move(e);
        return true;
    }

    // A sign applies to one primary and so binds tighter than the binary operators: -MQ % 7 is
    // (-MQ) % 7. A second sign works only as part of a number: - -5 parses, - -x throws.
    bool unaryRule(ast::operand& out) {
        if (primary(out)) return true;
        skip();
        if (at(p) != '+' && at(p) != '-') return false;
        auto u = std::make_unique<ast::unary>();
        u->op = at(p++) == '+' ? ast::op_positive : ast::op_negative;
        if (!primary(u->value)) expected("an operand");
        out = std::move(u);
        return true;
    }

    bool multiplicative(ast::expression& out) {
        if (!unaryRule(out.first)) return false;
        for (;;) {
            skip();
            const char c = at(p);
            // Any other character ends the chain with success; whether it may stand there is for
            // the caller to decide.
            if (c != '*' && c != '/' && c != '%') return true;
            ++p;
            const ast::optoken op = c == '*' ? ast::op_times : c == '/' ? ast::op_divide : ast::op_mod;
            ast::operand term;
            if (!unaryRule(term)) expected("an operand");
            out.rest.emplace_back(op, std::move(term));
        }
    }

    // Wraps each product in an expression of its own, even a lone operand: 1 + 2 * 3 becomes first
    // {1} and rest (+, {2 * 3}), which gives * its precedence.
    bool additive(ast::expression& out) {
        auto first = std::make_unique<ast::expression>();
        if (!multiplicative(*first)) return false;
        out.first = std::move(first);
        for (;;) {
            skip();
            const char c = at(p);
            if (c != '+' && c != '-') return true;
            ++p;
            auto term = std::make_unique<ast::expression>();
            if (!multiplicative(*term)) expected("an operand");
            out.rest.emplace_back(c == '+' ? ast::op_plus : ast::op_minus, std::move(term));
        }
    }

    const std::string& s;
    size_t p = 0;
    int depth = 0;
};

// Appends the instructions of a syntax tree; false for a form without a translation.
class Compiler {
public:
    // Use a new Compiler for each text: the height must start at 0, while code, constants and
    // variables accumulate in the shared program.
    explicit Compiler(BoostSpiritEvaluator& program) : prog(program) {}

    bool operator()(const ast::nil&) { return false; }
    bool operator()(double v) {
        prog.code.push_back(BoostSpiritEvaluator::PUSH_CONST);
        prog.code.push_back((uint32_t)prog.constants.size());
        prog.constants.push_back(v);
        pushed();
        return true;
    }
    bool operator()(const ast::variable& v) {
        auto it = prog.variables.find(v);
        // The size is read before the insertion, so slots are numbered 0, 1, 2 in order of first
        // appearance and fit an array of variables.size() entries.
        if (it == prog.variables.end()) it = prog.variables.emplace(v, (uint32_t)prog.variables.size()).first;
        prog.code.push_back(BoostSpiritEvaluator::PUSH_SLOT);
        prog.code.push_back(it->second);
        pushed();
        return true;
    }
    bool operator()(const std::unique_ptr<ast::unary>& u) {
        if (!std::visit(*this, u->value)) return false;
        // A plus sign needs no instruction. NEG changes the top value in place, so the height
        // stays as it is too.
        if (u->op == ast::op_positive) return true;
        if (u->op != ast::op_negative) return false;
        prog.code.push_back(BoostSpiritEvaluator::NEG);
        return true;
    }
    bool operator()(const std::unique_ptr<ast::expression>& e) { return (*this)(*e); }
    // Operands come before their operator: a + b * c gives PUSH_SLOT 0, PUSH_SLOT 1, PUSH_SLOT 2,
    // MUL, ADD. The height goes 1, 2, 3, 2, 1, so maxHeight is 3.
    bool operator()(const ast::expression& e) {
        if (!std::visit(*this, e.first)) return false;
        for (const auto& [op, term] : e.rest) {
            if (!std::visit(*this, term)) return false;
            uint32_t code;
            switch (op) {
            case ast::op_plus: code = BoostSpiritEvaluator::ADD; break;
            case ast::op_minus: code = BoostSpiritEvaluator::SUB; break;
            case ast::op_times: code = BoostSpiritEvaluator::MUL; break;
            case ast::op_divide: code = BoostSpiritEvaluator::DIV; break;
            case ast::op_mod: code = BoostSpiritEvaluator::MOD; break;
            default: return false;
            }
            prog.code.push_back(code);
            // Two operands become one result; without this, a long flat sum would seem to need one
            // stack place per operand.
            --height;
        }
        return true;
    }

    size_t maxHeight = 0;

private:
    void pushed() {
        if (++height > maxHeight) maxHeight = height;
    }
    BoostSpiritEvaluator& prog;
    size_t height = 0;
};

// A value as strtod reads it; the text ends at the view's end, never beyond.
double toNumber(std::string_view v) {
    char buf[64];
    // Strictly less, to leave a byte for the terminator; 64 characters or more go through a heap
    // string.
    if (v.size() < sizeof buf) {
        std::memcpy(buf, v.data(), v.size());
        buf[v.size()] = 0;
        return std::strtod(buf, nullptr);
    }
    return std::strtod(std::string(v).c_str(), nullptr);
}

// The sum of the ','-separated values, or the one at the subscript (NaN when there are fewer).
double fieldValue(std::string_view values, const std::optional<uint32_t>& subscript) {
    double sum = 0;
    uint32_t index = 0;
    size_t begin = 0;
    // For the text 3,5,7: no subscript gives 15, [1] gives 5, and [3] runs out of commas at index
    // 2 and gives NaN.
    for (;;) {
        const size_t comma = values.find(',', begin);
        const std::string_view part = values.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
        if (subscript) {
            if (index == *subscript) return toNumber(part);
        } else {
            sum += toNumber(part);
        }
        if (comma == std::string_view::npos) break;
        begin = comma + 1;
        ++index;
    }
    return subscript ? NAN : sum;
}

double fieldValue(const std::vector<std::string>& values, const std::optional<uint32_t>& subscript) {
    // An absent value must stay NaN; the loop below would make it 0.
    if (values.empty()) return NAN;
    if (subscript) return *subscript < values.size() ? std::strtod(values[*subscript].c_str(), nullptr) : NAN;
    double sum = 0;
    for (const std::string& v : values) sum += std::strtod(v.c_str(), nullptr);
    return sum;
}

// Calls f(item) for each piece of text between separators.
template <typename F>
void splitEach(std::string_view text, char sep, F&& f) {
    // Empty text still yields one empty piece, so a caller that wants none must test first, as
    // evaluate does for FORMAT.
    size_t begin = 0;
    for (;;) {
        const size_t at = text.find(sep, begin);
        f(text.substr(begin, at == std::string_view::npos ? at : at - begin));
        if (at == std::string_view::npos) return;
        begin = at + 1;
    }
}

}  // namespace

VariantExpression::VariantExpression(const VCFHeader* header, const std::vector<std::string>& texts)
    : evaluator(std::make_unique<BoostSpiritEvaluator>(header, texts)) {}

VariantExpression::~VariantExpression() = default;

BoostSpiritEvaluator::BoostSpiritEvaluator(const VCFHeader* header, const std::vector<std::string>& texts)
    : header(header) {
    for (const std::string& text : texts) {
        // Expression text is ASCII: anything else cannot be a name, number or operator.
        for (unsigned char c : text)
            if (c >= 0x80 || c == 0) throw std::runtime_error("Failed to parse expression " + text);
        ast::expression tree;
        if (!Parser(text).parse(tree)) throw std::runtime_error("Failed to parse expression " + text);
        // An offset rather than a pointer, because code may be reallocated while later expressions
        // are appended.
        const size_t start = code.size();
        Compiler compiler(*this);
        // This height check is what lets run index its fixed stack without testing bounds.
        if (!compiler(tree) || compiler.maxHeight > kStackSize)
            throw std::runtime_error("Failed to compile expression " + text);
        code.push_back(END);
        starts.push_back(start);
    }
    checkFields();
}

void BoostSpiritEvaluator::checkFields() {
    for (const auto& [var, slot] : variables) {
        const char *number = nullptr, *type = nullptr, *description = nullptr;
        if (var.sample) {
            if (!header || !header->getFormatDef(var.name.c_str(), number, type, description))
                throw std::runtime_error("Unknown genotype field " + var.name);
            if (*var.sample >= header->samples.size())
                throw std::runtime_error("Invalid sample index " + std::to_string(*var.sample));
        } else if (var.name == "QUAL") {
            // QUAL and QUAL[0] are different keys with a slot each, hence a list; both slots
            // receive the plain QUAL value.
            qualSlots.push_back(slot);
            continue;
        } else if (!header || !header->getInfoDef(var.name.c_str(), number, type, description)) {
            throw std::runtime_error("Unknown info field " + var.name);
        }
        if (!type || (std::strcmp(type, "Integer") != 0 && std::strcmp(type, "Float") != 0))
            throw std::runtime_error("Non-numeric field " + var.name);
        if (var.subscript && number) {
            if (std::strcmp(number, "1") == 0) throw std::runtime_error("Subscript for scalar field " + var.name);
            // With Number 2, [1] passes and [2] is refused. A Number that does not start with a
            // digit, such as A or a dot, sets no bound here; a subscript too large for a record
            // then gives NaN.
            if (isDigit(number[0]) && *var.subscript >= std::strtoul(number, nullptr, 10))
                throw std::runtime_error("Subscript out of bound for array field " + var.name);
        }
        // One name may have several entries, such as DP, DP<0> and DP<1>, so the index is a
        // multimap and users go through the whole equal range.
        fieldIndex.emplace(var.name, FieldRef{var.sample, var.subscript, slot});
    }
}

void BoostSpiritEvaluator::run(const std::vector<double>& slots, std::vector<double>& out) const {
    double stack[kStackSize];
    for (size_t start : starts) {
        size_t top = 0;  // values on the stack
        // The push cases step pc over their operand word, so an operand that happens to equal END
        // is not taken for the end.
        for (size_t pc = start; pc < code.size(); ++pc) {
            const uint32_t op = code[pc];
            if (op == END) break;
            switch (op) {
            case NEG: stack[top - 1] = -stack[top - 1]; break;
            case ADD: --top; stack[top - 1] += stack[top]; break;
            // The left operand lies below the right one: for 7 - 2 the stack is 7, 2 and the
            // result 5 replaces the 7.
            case SUB: --top; stack[top - 1] -= stack[top]; break;
            case MUL: --top; stack[top - 1] *= stack[top]; break;
            case DIV:
                --top;
                // A zero divisor gives 0.5 (no evidence either way), whatever the dividend.
                stack[top - 1] = stack[top] == 0 ? 0.5 : stack[top - 1] / stack[top];
                break;
            case MOD:
                --top;
                // fmod keeps the sign of the dividend: -60 % 7 is -4.
                stack[top - 1] = stack[top] == 0 ? 0.5 : std::fmod(stack[top - 1], stack[top]);
                break;
            case PUSH_CONST: stack[top++] = constants[code[++pc]]; break;
            case PUSH_SLOT: stack[top++] = slots[code[++pc]]; break;
            default: break;
            }
        }
        out.push_back(top ? stack[top - 1] : NAN);
    }
}

bool BoostSpiritEvaluator::evaluate(const VCFRecord& record, std::vector<double>& out) const {
    out.clear();
    std::vector<double> slots(variables.size(), NAN);
    for (uint32_t s : qualSlots) slots[s] = record.QUAL;
    for (const auto& [name, ref] : fieldIndex) {
        const std::vector<std::string>* values = nullptr;
        if (ref.sample) {
            // The sample is found by name, so the order of samples in the record does not matter.
            // A sample variable passes checkFields only with a header, so header is not null here.
            auto sample = record.samples.find(header->samples[*ref.sample]);
            if (sample != record.samples.end()) {
                auto field = sample->second.find(name);
                if (field != sample->second.end()) values = &field->second;
            }
        } else {
            auto field = record.INFO.find(name);
            if (field != record.INFO.end()) values = &field->second;
        }
        if (values) slots[ref.slot] = fieldValue(*values, ref.subscript);
    }
    run(slots, out);
    return true;
}

// Works the other way round from the overload for VCFRecord: it scans the line's text once and
// looks up each key in fieldIndex, so fields that no expression uses are not converted to numbers.
bool BoostSpiritEvaluator::evaluate(const VCFCache::Event& event, std::vector<double>& out) const {
    out.clear();
    std::vector<double> slots(variables.size(), NAN);
    if (!qualSlots.empty()) {
        const double qual = std::strtod(event.QUAL(), nullptr);
        for (uint32_t s : qualSlots) slots[s] = qual;
    }
    if (!fieldIndex.empty()) {
        splitEach(event.INFO(), ';', [&](std::string_view item) {
            const size_t eq = item.find('=');
            // Flags and keys with an empty value leave their slot at NaN.
            if (eq == std::string_view::npos || eq + 1 == item.size()) return;
            const std::string_view values = item.substr(eq + 1);
            auto [from, to] = fieldIndex.equal_range(item.substr(0, eq));
            // DP and DP<0> share the key DP; the sample test keeps an INFO value out of the slot
            // meant for a FORMAT field.
            for (auto it = from; it != to; ++it)
                if (!it->second.sample) slots[it->second.slot] = fieldValue(values, it->second.subscript);
        });
        std::vector<std::string_view> keys;
        const std::string_view format = event.FORMAT();
        if (!format.empty()) splitEach(format, ':', [&](std::string_view k) { keys.push_back(k); });
        if (!keys.empty()) {
            uint32_t column = 0;
            // Here a sample is known by its column, counted from 0, and not by its name.
            splitEach(event.samples(), '\t', [&](std::string_view sample) {
                size_t k = 0;
                splitEach(sample, ':', [&](std::string_view value) {
                    // Values beyond the FORMAT keys are ignored; when a sample has fewer values
                    // than keys, the rest stay NaN.
                    if (k < keys.size()) {
                        auto [from, to] = fieldIndex.equal_range(keys[k]);
                        for (auto it = from; it != to; ++it)
                            if (it->second.sample && *it->second.sample == column)
                                slots[it->second.slot] = fieldValue(value, it->second.subscript);
                    }
                    ++k;
                });
                ++column;
            });
        }
    }
    run(slots, out);
    return true;
}
