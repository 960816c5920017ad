/*
 * Builds the morvatel module that embedded Python scripts import, with Context and Read types
 * wrapped around the run's C++ data. A Context fetches reference bases and reads through its
 * AlgoContext. Each non-empty fetch of reads becomes a batch owned by the Context, while its Read
 * objects watch the batch through a weak pointer and raise an error once it is gone. Fetching and
 * coverage counting run with the interpreter lock released, and C++ exceptions become Python
 * errors. registerBuiltinModule has to run before the interpreter starts, because the module is
 * later imported by name.
 */
#include "algo/python/interpreter/builtin_module.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "algo/algo.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"

namespace morvatel_python {

namespace {

// Guards the run's main read source and reference against the algo-level Contexts of several
// Python algos working at once.
std::mutex gMainInputs;

// Strong references to the two heap types, kept per module object. The module's traverse and clear
// functions must handle every field added here.
struct ModuleState {
    PyTypeObject* contextType;
    PyTypeObject* readType;
};

// Finds the module state through the type, which works because both types are created with
// PyType_FromModuleAndSpec. Neither can be subclassed, so Py_TYPE of an object is the very type
// that carries the module.
ModuleState* stateOf(PyTypeObject* type) { return static_cast<ModuleState*>(PyType_GetModuleState(type)); }

// The mask fetch_reads uses when the script gives none: unmapped, secondary, QC-failed and
// duplicate reads.
constexpr uint32_t kDefaultFlagMask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP;

// Text from the run (names, bases, tags) that may not be UTF-8 still reaches the script and
// goes back out unchanged.
PyObject* text(const char* s, Py_ssize_t n) { return PyUnicode_DecodeUTF8(s, n, "surrogateescape"); }
// s must not be null; textOrNone is the form for names that may be absent.
PyObject* text(const char* s) { return text(s, (Py_ssize_t)std::strlen(s)); }
PyObject* textOrNone(const char* s) {
    if (!s) Py_RETURN_NONE;
    return text(s);
}

// Releases the interpreter lock for the life of the object.
class Unlocked {
public:
    // No Python object or API may be touched while one of these lives. The destructor also runs
    // when an exception unwinds the scope, so guarded holds the lock again by the time it sets the
    // Python error.
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

// A C++ exception must never cross the interpreter's frames: it becomes a Python error
// (ValueError for a bad argument, `failure` for anything else).
template <typename F>
PyObject* guarded(F&& f, PyObject* failure = PyExc_RuntimeError) {
    // The two specific handlers must come before std::exception, which is a base of both. When f
    // returns null itself, it has already set the Python error, and that passes through unchanged.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(failure, e.what());
    }
    return nullptr;
}

// A position or mask: 0 to 2^32-1, refused (not wrapped) outside. An "O&" converter.
int toU32(PyObject* o, void* out) {
    // PyNumber_Index accepts ints and objects with __index__ but refuses floats, so 10.5 is a
    // TypeError and is not cut to 10.
    PyObject* index = PyNumber_Index(o);
    if (!index) return 0;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // -1 is also what the call returns for the number -1 and for an overflow, neither of which
    // sets an error. Those two fall through to the range test: -1 fails v < 0, and 2^64 fails on
    // the overflow flag.
    if (v == -1 && PyErr_Occurred()) return 0;
    if (overflow != 0 || v < 0 || v > (long long)UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value must be between 0 and 4294967295");
        return 0;
    }
    *static_cast<uint32_t*>(out) = (uint32_t)v;
    // The "O&" protocol wants 1 for success, and 0 with a Python error set for failure.
    return 1;
}

// Makes end - start safe to compute in unsigned arithmetic: 10 and 5 would otherwise wrap to
// 4294967291. An empty range, with start equal to end, passes.
bool checkRange(uint32_t start, uint32_t end) {
    if (start <= end) return true;
    PyErr_Format(PyExc_ValueError, "start %u is after end %u", start, end);
    return false;
}

// The default-constructed lock owns no mutex, so callers can hold the result in the same way
// whether or not the inputs are shared.
std::unique_lock<std::mutex> inputLock(const ContextObject* self) {
    return self->sharedInputs ? std::unique_lock<std::mutex>(gMainInputs) : std::unique_lock<std::mutex>();
}

// Decides the argument form of the fetch methods: with a current contig the script passes
// positions only, without one it names the contig first.
bool hasContig(const ContextObject* self) { return self->runContext && self->runContext->contig; }

// ------------------------------------------------------------------------------------------
// morvatel.Read

Read* readOf(ReadObject* self) {
    // The lock succeeds only while the Context still holds the batch. The shared pointer ends with
    // this function, so the returned Read is kept by the batch's owner and not by the caller.
    std::shared_ptr<ReadBatch> batch = self->batch.lock();
    if (!batch || self->index < 0 || (size_t)self->index >= batch->size()) {
        PyErr_SetString(PyExc_RuntimeError, "The read has been purged");
        return nullptr;
    }
    return (*batch)[(size_t)self->index];
}

ReadObject* newRead(PyTypeObject* type, ContextObject* owner, const std::shared_ptr<ReadBatch>& batch, long index) {
    auto* r = reinterpret_cast<ReadObject*>(type->tp_alloc(type, 0));
    if (!r) return nullptr;
    // tp_alloc gives zeroed memory but runs no C++ constructor, so the weak pointer is constructed
    // in place here and destroyed by hand in readDealloc.
    new (&r->batch) std::weak_ptr<ReadBatch>(batch);
    // The strong reference keeps the Context, and with it the read group tuple that readGroup
    // uses, alive as long as the script keeps any of its reads.
    Py_INCREF(owner);
    r->owner = owner;
    r->index = index;
    r->basesCache = r->qualsCache = r->cigarBlocksCache = nullptr;
    return r;
}

void readDealloc(PyObject* obj) {
    auto* self = reinterpret_cast<ReadObject*>(obj);
    Py_CLEAR(self->basesCache);
    Py_CLEAR(self->qualsCache);
    Py_CLEAR(self->cigarBlocksCache);
    // The counterpart of the placement new in newRead; tp_free only returns the memory.
    self->batch.~weak_ptr();
    Py_CLEAR(self->owner);
    // An instance of a heap type owns a reference to its type. The type is fetched before the
    // object is freed and released last, since tp_free is reached through it.
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

// Declares r in the calling function, so it fits once per scope and only where a null return means
// failure. The getters use it before looking at their caches, so even a value fetched earlier
// raises an error once the read is purged.
#define READ_OR_FAIL(self)                                                  \
    Read* r = readOf(reinterpret_cast<ReadObject*>(self));                  \
    if (!r) return nullptr

PyObject* readName(PyObject* self, void*) {
    READ_OR_FAIL(self);
    return textOrNone(r->name);
}

PyObject* readGroup(PyObject* self, void*) {
    READ_OR_FAIL(self);
    PyObject* groups = reinterpret_cast<ReadObject*>(self)->owner->readGroups;
    // The index picks from the tuple in merged header order, so reads of one group share one
    // dictionary object. A read without a group, a Context without the tuple and an index outside
    // it all give None.
    if (!r->readGroup || !groups || r->readGroup->index < 0 || r->readGroup->index >= PyTuple_GET_SIZE(groups))
        Py_RETURN_NONE;
    PyObject* g = PyTuple_GET_ITEM(groups, r->readGroup->index);
    Py_INCREF(g);
    return g;
}

PyObject* readBases(PyObject* self, void*) {
    READ_OR_FAIL(self);
    auto* ro = reinterpret_cast<ReadObject*>(self);
    if (r->length <= 0) Py_RETURN_NONE;
    // The text is decoded on first access and kept. The cache holds one reference and each caller
    // gets another, hence the increment before returning.
    if (!ro->basesCache) {
        const char* bases = r->getBases();
        ro->basesCache = text(bases, r->length);
        if (!ro->basesCache) return nullptr;
    }
    Py_INCREF(ro->basesCache);
    return ro->basesCache;
}

PyObject* readQuals(PyObject* self, void*) {
    READ_OR_FAIL(self);
    auto* ro = reinterpret_cast<ReadObject*>(self);
    if (r->length <= 0) Py_RETURN_NONE;
    if (!ro->qualsCache) {
        // A mutable copy: a script's edits show up on its next access to quals, because the same
        // bytearray is returned, but they do not reach the qualities stored in the read.
        ro->qualsCache = PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(r->getQuals()), r->length);
        if (!ro->qualsCache) return nullptr;
    }
    Py_INCREF(ro->qualsCache);
    return ro->qualsCache;
}

PyObject* readFlags(PyObject* self, void*) {
    READ_OR_FAIL(self);
    return PyLong_FromLong(r->flag);
}

PyObject* readCigar(PyObject* self, void*) {
    READ_OR_FAIL(self);
    // The string built here can throw on allocation, and the exception has to stop before the
    // interpreter's frames.
    return guarded([&] {
        const std::string c = r->getCigarString();
        return text(c.data(), (Py_ssize_t)c.size());
    });
}

// One tuple per element other than hard clips: (letter, reference start, reference end, read
// start, read end); elements that consume no reference (or no read) give an empty range there.
PyObject* readCigarBlocks(PyObject* self, void*) {
    READ_OR_FAIL(self);
    auto* ro = reinterpret_cast<ReadObject*>(self);
    if (!ro->cigarBlocksCache) {
        PyObject* list = PyList_New(0);
        if (!list) return nullptr;
        // Both positions run along with the elements. For a read at 100 with 5S10M2D the tuples
        // are (S,100,100,0,5), (M,100,110,5,15) and (D,110,112,15,15).
        uint32_t ref = r->start;
        long qpos = 0;
        for (int i = 0; i < r->nCigar; ++i) {
            const uint32_t c = r->cigarAt(i);
            const int op = bam_cigar_op(c);
            const uint32_t len = bam_cigar_oplen(c);
            // Hard-clipped bases are not stored in the record, so read positions count from the
            // first stored base and this element moves neither position.
            if (op == BAM_CHARD_CLIP) continue;
            // In the type bits, 1 means that the element consumes read bases and 2 that it
            // consumes reference bases.
            const int type = bam_cigar_type(op);
            const uint32_t refEnd = (type & 2) ? ref + len : ref;
            const long qEnd = (type & 1) ? qpos + (long)len : qpos;
            const char letter = BAM_CIGAR_STR[op];
            PyObject* t = Py_BuildValue("(s#kkll)", &letter, (Py_ssize_t)1, (unsigned long)ref, (unsigned long)refEnd,
                                        qpos, qEnd);
            if (!t || PyList_Append(list, t) != 0) {
                Py_XDECREF(t);
                Py_DECREF(list);
                return nullptr;
            }
            // The list took its own reference when the tuple was appended.
            Py_DECREF(t);
            ref = refEnd;
            qpos = qEnd;
        }
        // Cached only when complete; after a failure the next access starts afresh.
        ro->cigarBlocksCache = list;
    }
    Py_INCREF(ro->cigarBlocksCache);
    return ro->cigarBlocksCache;
}

PyObject* readChr(PyObject* self, void*) {
    READ_OR_FAIL(self);
    return textOrNone(r->getContigName());
}
PyObject* readStart(PyObject* self, void*) {
    READ_OR_FAIL(self);
    return PyLong_FromUnsignedLong(r->start);
}
PyObject* readEnd(PyObject* self, void*) {
    READ_OR_FAIL(self);
    return PyLong_FromUnsignedLong(r->end);
}
PyObject* readMateChr(PyObject* self, void*) {
    READ_OR_FAIL(self);
    return textOrNone(r->getMateContigName());
}
PyObject* readMateStart(PyObject* self, void*) {
    READ_OR_FAIL(self);
    return PyLong_FromUnsignedLong((uint32_t)r->mpos);
}
PyObject* readInsertSize(PyObject* self, void*) {
    READ_OR_FAIL(self);
    return PyLong_FromLong(r->isize);
}
PyObject* readMapQual(PyObject* self, void*) {
    READ_OR_FAIL(self);
    return PyLong_FromLong(r->mapq);
}

// Auxiliary fields, read inside [p, end) only: a field or array that runs past the record is an
// error, never a read beyond it.
PyObject* truncatedAux() {
    // Returns null so that a caller can set the error and leave in one statement.
    PyErr_SetString(PyExc_ValueError, "The auxiliary data of the read is truncated");
    return nullptr;
}

template <typename T>
T loadLE(const uint8_t* p) {
    // Auxiliary values lie at arbitrary offsets, so they are copied out; reading them through a
    // cast pointer could be misaligned.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Gives 0 for a letter with no fixed size. That includes Z, H and B, whose length comes from their
// contents and which auxValue handles before asking here.
int scalarSize(char type) {
    switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': case 'F': return 4;
    case 'd': case 'D': return 8;
    default: return 0;
    }
}

// The caller must have checked that scalarSize(type) bytes are available at p.
PyObject* scalarValue(char type, const uint8_t* p) {
    switch (type) {
    case 'A': return text(reinterpret_cast<const char*>(p), 1);
    case 'c': return PyLong_FromLong(loadLE<int8_t>(p));
    case 'C': return PyLong_FromLong(loadLE<uint8_t>(p));
    case 's': return PyLong_FromLong(loadLE<int16_t>(p));
    case 'S': return PyLong_FromLong(loadLE<uint16_t>(p));
    case 'i': return PyLong_FromLong(loadLE<int32_t>(p));
    // Goes through the unsigned call because long may have only 32 bits, too few for the upper
    // half of this type's range.
    case 'I': return PyLong_FromUnsignedLong(loadLE<uint32_t>(p));
    case 'f': case 'F': return PyFloat_FromDouble(loadLE<float>(p));
    case 'd': case 'D': return PyFloat_FromDouble(loadLE<double>(p));
    default: return PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", type);
    }
}

// The value of the field whose type letter is at p; *next is set past the field.
PyObject* auxValue(const uint8_t* p, const uint8_t* end, const uint8_t** next) {
    // Needs at least one byte at p, which readAux ensures. *next may be relied on only when a
    // value is returned.
    const char type = (char)*p++;
    if (type == 'Z' || type == 'H') {
        // The search stops at the end of the record, so text without a terminator is reported as
        // truncated. A terminator found at once gives an empty string.
        const void* nul = std::memchr(p, 0, (size_t)(end - p));
        if (!nul) return truncatedAux();
        const auto* stop = static_cast<const uint8_t*>(nul);
        *next = stop + 1;
        return text(reinterpret_cast<const char*>(p), stop - p);
    }
    if (type == 'B') {
        // The array head takes 5 bytes: one for the element type and four for the count.
        if (end - p < 5) return truncatedAux();
        const char sub = (char)p[0];
        const uint32_t count = loadLE<uint32_t>(p + 1);
        const int size = scalarSize(sub);
        // 'A' has a size as a single value but is refused as an array element type.
        if (size == 0 || sub == 'A') return PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", sub);
        p += 5;
        // Multiplied in 64 bits: 1073741824 elements of 4 bytes would wrap to 0 in 32 bits and
        // pass. Testing before PyTuple_New also keeps a corrupt count from causing a huge
        // allocation.
        if ((uint64_t)count * (uint64_t)size > (uint64_t)(end - p)) return truncatedAux();
        PyObject* tuple = PyTuple_New((Py_ssize_t)count);
        if (!tuple) return nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            PyObject* v = scalarValue(sub, p + (size_t)i * size);
            if (!v) {
                Py_DECREF(tuple);
                return nullptr;
            }
            // Takes over the reference to v. If a later element fails, releasing the tuple frees
            // those already placed and skips the empty slots.
            PyTuple_SET_ITEM(tuple, i, v);
        }
        *next = p + (size_t)count * size;
        return tuple;
    }
    const int size = scalarSize(type);
    if (size == 0) return PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", type);
    if (end - p < size) return truncatedAux();
    *next = p + size;
    return scalarValue(type, p);
}

PyObject* readAux(PyObject* self, PyObject* args) {
    const char* tag = nullptr;
    // With a tag the result is the value of the first field of that name, or None if there is
    // none. Without a tag it is a list of (name, value) pairs in record order.
    if (!PyArg_ParseTuple(args, "|s:aux", &tag)) return nullptr;
    READ_OR_FAIL(self);
    auto* bam = dynamic_cast<BAMRead*>(r);
    // Only reads backed by a BAM record have auxiliary data to walk.
    if (!bam) Py_RETURN_NONE;
    const bam1_t& rec = bam->record();
    const uint8_t* p = bam_get_aux(&rec);
    const uint8_t* end = rec.data + rec.data_len;
    PyObject* list = tag ? nullptr : PyList_New(0);
    if (!tag && !list) return nullptr;
    while (p < end) {
        // The smallest field start is two name letters and a type letter, which auxValue then
        // reads without a test of its own.
        if (end - p < 3) {
            Py_XDECREF(list);
            return truncatedAux();
        }
        const char name[2] = {(char)p[0], (char)p[1]};
        const uint8_t* next = nullptr;
        // Fields have no index, so each value is decoded even when its name does not match, which
        // yields the start of the next one. A damaged field therefore also fails the lookup of a
        // tag behind it.
        PyObject* value = auxValue(p + 2, end, &next);
        if (!value) {
            Py_XDECREF(list);
            return nullptr;
        }
        if (tag) {
            // A tag that is not exactly two bytes long matches nothing and ends in None. On a
            // match the new reference goes straight to the caller.
            if (std::strlen(tag) == 2 && name[0] == tag[0] && name[1] == tag[1]) return value;
            Py_DECREF(value);
        } else {
            // "N" hands both references to the pair, so value must not be released again below.
            PyObject* pair = Py_BuildValue("(NN)", text(name, 2), value);
            if (!pair || PyList_Append(list, pair) != 0) {
                Py_XDECREF(pair);
                Py_DECREF(list);
                return nullptr;
            }
            Py_DECREF(pair);
        }
        p = next;
    }
    if (tag) Py_RETURN_NONE;
    return list;
}

PyMethodDef gReadMethods[] = {
    {"aux", readAux, METH_VARARGS, "Auxiliary data"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the attributes read-only for scripts.
PyGetSetDef gReadAttributes[] = {
    {"name", readName, nullptr, "read name", nullptr},
    {"group", readGroup, nullptr, "read group", nullptr},
    {"bases", readBases, nullptr, "bases", nullptr},
    {"quals", readQuals, nullptr, "quals", nullptr},
    {"flags", readFlags, nullptr, "flags", nullptr},
    {"cigar", readCigar, nullptr, "cigar", nullptr},
    {"cigar_blocks", readCigarBlocks, nullptr, "cigar blocks", nullptr},
    {"chr", readChr, nullptr, "chr", nullptr},
    {"start", readStart, nullptr, "start", nullptr},
    {"end", readEnd, nullptr, "end", nullptr},
    {"mate_chr", readMateChr, nullptr, "mate_chr", nullptr},
    {"mate_start", readMateStart, nullptr, "mate_start", nullptr},
    {"insert_size", readInsertSize, nullptr, "insert_size", nullptr},
    {"map_qual", readMapQual, nullptr, "map_qual", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot gReadSlots[] = {
    {Py_tp_doc, const_cast<char*>("Read objects")},
    {Py_tp_dealloc, reinterpret_cast<void*>(readDealloc)},
    {Py_tp_methods, gReadMethods},
    {Py_tp_getset, gReadAttributes},
    {0, nullptr},
};

// Instantiation from Python is disallowed because only newRead constructs the C++ member and sets
// the owner. The immutable flag keeps scripts from replacing methods on the type.
PyType_Spec gReadSpec = {
    "morvatel.Read", sizeof(ReadObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, gReadSlots,
};

// ------------------------------------------------------------------------------------------
// morvatel.Context

ContextObject* asContext(PyObject* o) { return reinterpret_cast<ContextObject*>(o); }

void contextDealloc(PyObject* obj) {
    ContextObject* self = asContext(obj);
    // Dropping the batches here cannot strand a Read: each one holds a reference to its Context,
    // so this runs only after the last of them is gone.
    self->batches.~deque();
    Py_CLEAR(self->readGroups);
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject* contextAdvance(PyObject* obj, PyObject* args) {
    uint32_t pos = 0;
    if (!PyArg_ParseTuple(args, "O&:advance", toU32, &pos)) return nullptr;
    // Only records the position; nothing is moved or released during the call.
    asContext(obj)->advancePosition = pos;
    Py_RETURN_NONE;
}

PyObject* contextFetchRef(PyObject* obj, PyObject* args) {
    ContextObject* self = asContext(obj);
    const char* contig = nullptr;
    uint32_t start = 0, end = 0;
    if (hasContig(self)) {
        if (!PyArg_ParseTuple(args, "O&O&:fetch_ref", toU32, &start, toU32, &end)) return nullptr;
        // Either way contig is borrowed: from the run's contig here, or from the argument string,
        // which args keeps alive while the interpreter lock is released.
        contig = self->runContext->contig->name;
    } else if (!PyArg_ParseTuple(args, "sO&O&:fetch_ref", &contig, toU32, &start, toU32, &end)) {
        return nullptr;
    }
    if (!checkRange(start, end)) return nullptr;
    FAHandle* ref = self->runContext ? self->runContext->reference : nullptr;
    if (!ref) Py_RETURN_NONE;
    return guarded([&]() -> PyObject* {
        // One byte per base of the half-open range, so 100 to 110 asks for 10. The returned text
        // has the length that fetch reports, which may be shorter.
        std::string bases((size_t)(end - start), '\0');
        int got = 0;
        {
            // The interpreter lock is given up before the mutex is awaited, and the mutex,
            // declared second, is released before the interpreter lock is taken back. In the
            // opposite order, one thread could hold the mutex while waiting for the interpreter
            // and another the reverse, and both would hang.
            Unlocked unlocked;
            auto lock = inputLock(self);
            got = ref->fetch(contig, start, end, bases.data());
        }
        if (got < 0)
            return PyErr_Format(PyExc_ValueError, "Failed to fetch the reference bases of %s:%u-%u", contig, start, end);
        return text(bases.data(), got);
    });
}

PyObject* contextFetchReads(PyObject* obj, PyObject* args) {
    ContextObject* self = asContext(obj);
    const char* contig = nullptr;
    uint32_t start = 0, end = 0, mask = kDefaultFlagMask;
    // Inside a current contig the reads come from the window the run has already loaded, so the
    // source is not moved and earlier batches stay usable.
    const bool current = hasContig(self);
    if (current) {
        if (!PyArg_ParseTuple(args, "O&O&|O&:fetch_reads", toU32, &start, toU32, &end, toU32, &mask)) return nullptr;
    } else if (!PyArg_ParseTuple(args, "sO&O&|O&:fetch_reads", &contig, toU32, &start, toU32, &end, toU32, &mask)) {
        return nullptr;
    }
    if (!checkRange(start, end)) return nullptr;
    ReadCache* cache = self->runContext ? self->runContext->reads : nullptr;
    if (!cache) Py_RETURN_NONE;
    return guarded([&]() -> PyObject* {
        // Loading another window moves the read source: every read handed out before goes.
        if (!current) self->releaseBatches();
        std::list<Read*> reads;
        {
            // The same order of locks as in contextFetchRef. Setting the contig, loading and
            // collecting stay under one hold of the mutex, so that another Context cannot move the
            // shared source between the steps.
            Unlocked unlocked;
            auto lock = inputLock(self);
            if (!current) {
                cache->setContig(contig);
                cache->load(start, end);
            }
            cache->getReads(start, end, (int)mask, reads);
        }
        PyObject* list = PyList_New(0);
        // Covers two cases: a null list, returned with its error set, and an empty result, for
        // which no batch is kept.
        if (!list || reads.empty()) return list;
        // One batch serves all reads of this call. Each Read stores only its index and a weak
        // pointer, so releasing the batch purges them together.
        auto batch = std::make_shared<ReadBatch>(reads.begin(), reads.end());
        PyTypeObject* readType = stateOf(Py_TYPE(obj))->readType;
        for (size_t j = 0; j < batch->size(); ++j) {
            ReadObject* r = newRead(readType, self, batch, (long)j);
            if (!r || PyList_Append(list, reinterpret_cast<PyObject*>(r)) != 0) {
                Py_XDECREF(r);
                Py_DECREF(list);
                return nullptr;
            }
            Py_DECREF(r);
        }
        // From here the Context is the lasting owner. Until this point the local pointer keeps the
        // batch alive, and a failure above lets it go together with the unfinished list.
        self->batches.push_back(std::move(batch));
        return list;
    });
}

PyObject* contextCoverage(PyObject* obj, PyObject* args) {
    uint32_t start = 0, end = 0;
    PyObject* seq = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&O:coverage", toU32, &start, toU32, &end, &seq)) return nullptr;
    if (!checkRange(start, end)) return nullptr;
    if (!PySequence_Check(seq)) {
        PyErr_SetString(PyExc_TypeError, "The third argument is not a sequence");
        return nullptr;
    }
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) return nullptr;
    PyTypeObject* readType = stateOf(Py_TYPE(obj))->readType;
    return guarded([&]() -> PyObject* {
        std::vector<Read*> reads;
        reads.reserve((size_t)n);
        // All items are checked and resolved to C++ reads first, while the interpreter lock is
        // held, because the counting below may not touch Python objects. One foreign object or
        // purged read fails the whole call.
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_GetItem(seq, i);
            if (!item) return nullptr;
            Read* r = nullptr;
            if (PyObject_TypeCheck(item, readType)) r = readOf(reinterpret_cast<ReadObject*>(item));
            else PyErr_Format(PyExc_TypeError, "Element %d is not a Read object", (int)i);
            Py_DECREF(item);
            if (!r) return nullptr;
            reads.push_back(r);
        }
        // One slot per position, offset by start. With start 100 and end 105, a block from 102 up
        // to 104 raises slots 2 and 3, giving (0, 0, 1, 1, 0). A read listed twice is counted
        // twice.
        std::vector<uint32_t> counts((size_t)(end - start), 0);
        {
            Unlocked unlocked;
            for (Read* r : reads) {
                Read::AlignIter it;
                r->initAlignIter(it, start, end, Read::SNP);
                while (r->nextAlignBlock(it))
                    for (Locus p = it.refBlockStart; p < it.refPos; ++p) ++counts[p - start];
            }
        }
        PyObject* tuple = PyTuple_New((Py_ssize_t)counts.size());
        if (!tuple) return nullptr;
        for (size_t i = 0; i < counts.size(); ++i) {
            PyObject* v = PyLong_FromUnsignedLong(counts[i]);
            if (!v) {
                Py_DECREF(tuple);
                return nullptr;
            }
            PyTuple_SET_ITEM(tuple, (Py_ssize_t)i, v);
        }
        return tuple;
    });
}

// Temporary files go to the run's temporary directory, else to $TMPDIR or the system's, never
// to the working directory under a name others could predict.
PyObject* contextTempfile(PyObject* obj, PyObject* args) {
    ContextObject* self = asContext(obj);
    const char* name = nullptr;
    int slen = 0;
    if (!PyArg_ParseTuple(args, "s|i:tempfile", &name, &slen)) return nullptr;
    std::string dir = self->runContext ? self->runContext->tempdir : std::string();
    if (dir.empty()) {
        const char* env = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one.
        dir = env && *env ? env : P_tmpdir;
    }
    return guarded(
        [&]() -> PyObject* {
            const std::string path = Algo::tempfile(dir, name, slen);
            // Decoded with the file system encoding, so that Python's open() turns the name back
            // into the same bytes.
            return PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size());
        },
        PyExc_OSError);
}

PyObject* contextGetExtension(PyObject* obj, void*) {
    ContextObject* self = asContext(obj);
    return Py_BuildValue("(kk)", (unsigned long)self->extensionBefore, (unsigned long)self->extensionAfter);
}

int contextSetExtension(PyObject* obj, PyObject* value, void*) {
    // Python calls the setter with a null value for a del statement.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete the extension attribute");
        return -1;
    }
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
        PyErr_SetString(PyExc_TypeError, "The extension attribute value must be a tuple of size 2");
        return -1;
    }
    // Both numbers are checked before either is stored, so a refused assignment leaves the old
    // pair in place.
    uint32_t v[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyTuple_GET_ITEM(value, i);
        if (!PyLong_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "The extension attribute values must be integers");
            return -1;
        }
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (x == -1 && PyErr_Occurred()) return -1;
        if (overflow != 0 || x < 0 || x > (long long)UINT32_MAX) {
            PyErr_SetString(PyExc_ValueError, "The extension attribute values must be between 0 and 4294967295");
            return -1;
        }
        v[i] = (uint32_t)x;
    }
    asContext(obj)->extensionBefore = v[0];
    asContext(obj)->extensionAfter = v[1];
    return 0;
}

PyObject* contextFragment(PyObject* obj, void*) {
    ContextObject* self = asContext(obj);
    if (!hasContig(self)) Py_RETURN_NONE;
    const Shard& s = self->runContext->shard;
    // "N" passes the new string's reference to the tuple. A shard without a contig name of its own
    // takes the name of the current contig.
    return Py_BuildValue("(Nkk)", text(s.contig ? s.contig : self->runContext->contig->name), (unsigned long)s.start,
                         (unsigned long)s.end);
}

PyObject* contextContig(PyObject* obj, void*) {
    ContextObject* self = asContext(obj);
    if (!hasContig(self)) Py_RETURN_NONE;
    const Contig* c = self->runContext->contig;
    // The whole contig in the same (name, start, end) form as fragment, so scripts can treat the
    // two alike.
    return Py_BuildValue("(Nkk)", text(c->name), 0ul, (unsigned long)c->length);
}

PyObject* contextMode(PyObject* obj, void*) {
    ContextObject* self = asContext(obj);
    const char* name = nullptr;
    // A Context without a run context takes the default branch, as does a mode not listed, and the
    // script sees None.
    switch (self->runContext ? self->runContext->mode : -1) {
    case MODE_TRAVERSAL: name = "unsharded"; break;
    case MODE_SHARDED: name = "sharded"; break;
    case MODE_NON_TRAVERSAL: name = "passthru"; break;
    case MODE_HELP: name = "help"; break;
    default: Py_RETURN_NONE;
    }
    return PyUnicode_FromString(name);
}

PyObject* contextReadGroups(PyObject* obj, void*) {
    ContextObject* self = asContext(obj);
    if (!self->readGroups) Py_RETURN_NONE;
    Py_INCREF(self->readGroups);
    return self->readGroups;
}

PyMethodDef gContextMethods[] = {
    {"advance", contextAdvance, METH_VARARGS, "Advance the read cache"},
    {"fetch_ref", contextFetchRef, METH_VARARGS, "Fetch the reference sequence"},
    {"fetch_reads", contextFetchReads, METH_VARARGS, "Fetch reads"},
    {"coverage", contextCoverage, METH_VARARGS, "Compute depth coverage"},
    {"tempfile", contextTempfile, METH_VARARGS, "Create tempory file"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gContextAttributes[] = {
    {"extension", contextGetExtension, contextSetExtension, "Read cache extension", nullptr},
    {"fragment", contextFragment, nullptr, "Current fragment", nullptr},
    {"contig", contextContig, nullptr, "Current contig", nullptr},
    {"mode", contextMode, nullptr, "Job mode", nullptr},
    {"read_groups", contextReadGroups, nullptr, "List of all read groups", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot gContextSlots[] = {
    {Py_tp_doc, const_cast<char*>("Context objects")},
    {Py_tp_dealloc, reinterpret_cast<void*>(contextDealloc)},
    {Py_tp_methods, gContextMethods},
    {Py_tp_getset, gContextAttributes},
    {0, nullptr},
};

// As with Read, scripts cannot create instances: the batch queue exists only after
// ContextObject::create has constructed it.
PyType_Spec gContextSpec = {
    "morvatel.Context", sizeof(ContextObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, gContextSlots,
};

// One read-only dictionary of attribute -> value per read group of the merged header, in header
// order. Null (after printing the error) when it cannot be built.
PyObject* buildReadGroups(ReadCache* cache) {
    const MergedBAMHeader* header = cache->getHeader();
    // No header is not treated as an error: nothing is printed, and read_groups is None.
    if (!header) return nullptr;
    PyObject* tuple = PyTuple_New((Py_ssize_t)header->readGroups.size());
    if (!tuple) {
        PyErr_Print();
        return nullptr;
    }
    for (size_t i = 0; i < header->readGroups.size(); ++i) {
        PyObject* dict = PyDict_New();
        bool ok = dict != nullptr;
        for (auto it = header->readGroups[i].tags.begin(); ok && it != header->readGroups[i].tags.end(); ++it) {
            PyObject* k = text(it->first.data(), (Py_ssize_t)it->first.size());
            PyObject* v = text(it->second.data(), (Py_ssize_t)it->second.size());
            // PyDict_SetItem takes its own references, so both temporaries are released whether or
            // not it succeeded. The first failure ends the loop through ok.
            ok = k && v && PyDict_SetItem(dict, k, v) == 0;
            Py_XDECREF(k);
            Py_XDECREF(v);
        }
        // The proxy keeps the dictionary alive and bars writes through it, which matters because
        // the same object is handed out for every read of the group.
        PyObject* proxy = ok ? PyDictProxy_New(dict) : nullptr;
        Py_XDECREF(dict);
        if (!proxy) {
            Py_DECREF(tuple);
            // Printing also clears the pending error, so create can go on and return a Context
            // whose read_groups is None.
            PyErr_Print();
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, (Py_ssize_t)i, proxy);
    }
    return tuple;
}

// ------------------------------------------------------------------------------------------
// The module

int moduleExec(PyObject* module) {
    // The state is zeroed when the module is created. If the second type fails, the first stays in
    // the state and is released by moduleClear.
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    state->contextType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &gContextSpec, nullptr));
    if (!state->contextType) return -1;
    state->readType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &gReadSpec, nullptr));
    if (!state->readType) return -1;
    return 0;
}

// The types refer to the module and the module's state refers to the types. The garbage collector
// can see and break that cycle only through this function and moduleClear. The state can still be
// null if collection runs before the exec step.
int moduleTraverse(PyObject* module, visitproc visit, void* arg) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state) {
        Py_VISIT(state->contextType);
        Py_VISIT(state->readType);
    }
    return 0;
}

int moduleClear(PyObject* module) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state) {
        Py_CLEAR(state->contextType);
        Py_CLEAR(state->readType);
    }
    return 0;
}

void moduleFree(void* module) { moduleClear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot gModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(moduleExec)},
    {0, nullptr},
};

PyModuleDef gModule = {
    PyModuleDef_HEAD_INIT, "morvatel", "Morvatel builtin module", sizeof(ModuleState), nullptr, gModuleSlots,
    moduleTraverse, moduleClear, moduleFree,
};

// Returns the definition, not a finished module: under multi-phase initialization the import
// machinery creates the module and then runs moduleExec.
PyObject* initModule() { return PyModuleDef_Init(&gModule); }

}  // namespace

// Without a prototype this makes an algo-level Context; with one, it makes a Context that takes
// over the prototype's extension and read groups but starts with its own empty batches and an
// advance position of 0. Returns null with a Python error set when the import or the allocation
// fails.
ContextObject* ContextObject::create(ContextObject* prototype, AlgoContext* runContext) {
    PyTypeObject* type = nullptr;
    if (prototype) {
        type = Py_TYPE(prototype);
    } else {
        PyObject* module = PyImport_ImportModule("morvatel");
        if (!module) return nullptr;
        type = static_cast<ModuleState*>(PyModule_GetState(module))->contextType;
        // The type is only borrowed from the module state. It outlives this release because
        // sys.modules still holds the module, and the new instance then takes its own reference.
        Py_DECREF(module);
    }
    auto* self = reinterpret_cast<ContextObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // Has to happen before anything could release self, since contextDealloc always runs the
    // queue's destructor.
    new (&self->batches) std::deque<std::shared_ptr<ReadBatch>>();
    self->runContext = runContext;
    self->advancePosition = 0;
    self->extensionBefore = self->extensionAfter = 0;
    self->readGroups = nullptr;
    // Only a Context made without a prototype takes gMainInputs in its fetches; one made from a
    // prototype fetches without that mutex.
    self->sharedInputs = prototype == nullptr;
    if (prototype) {
        self->extensionBefore = prototype->extensionBefore;
        self->extensionAfter = prototype->extensionAfter;
        // The tuple is shared, not rebuilt, and may be null when the prototype has no read groups.
        Py_XINCREF(prototype->readGroups);
        self->readGroups = prototype->readGroups;
    } else if (runContext && runContext->reads) {
        self->readGroups = buildReadGroups(runContext->reads);
    }
    return self;
}

// The table of built-in modules is read at interpreter start, so this call must come before
// Py_Initialize.
void registerBuiltinModule() { PyImport_AppendInittab("morvatel", initModule); }

// Needs a running interpreter and the interpreter lock. The import runs moduleExec, and the module
// stays loaded through sys.modules after the local reference is dropped. On false the Python error
// is still pending for the caller.
bool initBuiltinModule() {
    PyObject* module = PyImport_ImportModule("morvatel");
    if (!module) return false;
    Py_DECREF(module);
    return true;
}

}  // namespace morvatel_python
