/*
 * Keeps a set of names in an LMDB file and does its lookups and writes inside short transactions.
 * Opening sets the limits and flags of a new environment, then gets the database handle in a first
 * transaction; later calls reuse that handle. Lookups and counts run in read-only transactions
 * that are simply aborted, while inserts commit and, when the map is full, reopen the file with a
 * larger one and start over. The other methods use env and dbi as open left them, so open must
 * come first.
 */
#include "readdata/reads/string_mdb_set.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

void check(int rc, const char* call, int line) {
    if (rc == MDB_SUCCESS) return;
    std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, line, call, mdb_strerror(rc));
    throw std::runtime_error("mdb failed");
}

#define MDB_CHECK(call) check((call), #call, __LINE__)

// A transaction that is aborted unless committed.
struct Txn {
    MDB_txn* txn = nullptr;
    ~Txn() {
        if (txn) mdb_txn_abort(txn);
    }
};

}  // namespace

StringMdbSet::~StringMdbSet() { close(); }

// Both open and the destructor come through here, so env is nulled to make a repeated call do
// nothing.
void StringMdbSet::close() {
    if (!env) return;
    if (opened) mdb_dbi_close(env, dbi);
    mdb_env_close(env);
    env = nullptr;
    opened = false;
}

void StringMdbSet::open(const std::string& file, const char* m) {
    close();
    path = file;
    mode = m ? m : "";
    const bool write = mode == "w";
    MDB_CHECK(mdb_env_create(&env));
    MDB_CHECK(mdb_env_set_maxreaders(env, 257));
    if (write) MDB_CHECK(mdb_env_set_mapsize(env, mapSize));
    MDB_CHECK(mdb_env_set_maxdbs(env, 4));
    unsigned flags = MDB_NOSYNC | MDB_NOSUBDIR | MDB_NOLOCK;
    if (write) flags |= MDB_WRITEMAP;
    else if (mode == "r") flags |= MDB_RDONLY;
    MDB_CHECK(mdb_env_open(env, path.c_str(), flags, 0664));
    Txn t;
    MDB_CHECK(mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &t.txn));
    MDB_CHECK(mdb_dbi_open(t.txn, nullptr, write ? MDB_CREATE : 0, &dbi));
    MDB_txn* txn = t.txn;
    // A commit frees the transaction whether it succeeds or not, so the guard lets go first;
    // otherwise its destructor would abort a freed one.
    t.txn = nullptr;
    MDB_CHECK(mdb_txn_commit(txn));
    opened = true;
}

bool StringMdbSet::contains(const char* name) const {
    Txn t;
    MDB_CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &t.txn));
    MDB_val key{std::strlen(name), (void*)name}, val;
    const int rc = mdb_get(t.txn, dbi, &key, &val);
    if (rc == MDB_NOTFOUND) return false;
    MDB_CHECK(rc);
    return true;
}

size_t StringMdbSet::size() const {
    Txn t;
    MDB_CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &t.txn));
    MDB_stat st;
    MDB_CHECK(mdb_stat(t.txn, dbi, &st));
    return st.ms_entries;
}

void StringMdbSet::grow() {
    MDB_envinfo info;
    MDB_CHECK(mdb_env_info(env, &info));
    // Doubles the size in use, which for an existing file may be larger than the mapSize asked
    // for. A map of 10485760 bytes becomes 20971520.
    mapSize = info.me_mapsize * 2;
    open(path, "w");
}

bool StringMdbSet::insert(const char* name) {
    return insertAll(std::vector<const char*>{name});
}

bool StringMdbSet::insertAll(const std::vector<const char*>& names) {
    for (;;) {
        Txn t;
        MDB_CHECK(mdb_txn_begin(env, nullptr, 0, &t.txn));
        int rc = MDB_SUCCESS;
        for (const char* name : names) {
            MDB_val key{name ? std::strlen(name) : 0, (void*)name}, val{0, nullptr};
            // LMDB keeps no empty key: such a name is not stored, and is no failure.
            if (key.mv_size == 0) continue;
            rc = mdb_put(t.txn, dbi, &key, &val, MDB_NODUPDATA);
            if (rc == MDB_KEYEXIST) rc = MDB_SUCCESS;
            if (rc != MDB_SUCCESS) break;
        }
        if (rc == MDB_SUCCESS) {
            MDB_txn* txn = t.txn;
            t.txn = nullptr;
            rc = mdb_txn_commit(txn);
            if (rc == MDB_SUCCESS) return true;
        } else if (rc != MDB_MAP_FULL) {
            check(rc, "mdb_put(txn, dbi, &key, &data, MDB_NODUPDATA)", __LINE__);
        }
        if (rc != MDB_MAP_FULL) check(rc, "mdb_txn_commit(txn)", __LINE__);
        if (t.txn) {
            // grow closes the environment, and no transaction may be open then. After a failed
            // commit there is none left to abort.
            mdb_txn_abort(t.txn);
            t.txn = nullptr;
        }
        grow();
    }
}
