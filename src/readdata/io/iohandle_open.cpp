/*
 * Chooses the concrete handle from the url's prefix and, because constructors report trouble
 * through error() rather than by throwing, checks the new handle once before ownership passes to
 * the caller. The gzip and size helpers go through the same path.
 */
#include "readdata/io/iohandle_open.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "readdata/io/bgzf_handle.h"
#include "readdata/io/remote_file.h"

IOHandle* IOHandle::create(const char* url, const char* mode) {
    std::unique_ptr<IOHandle> h;
    bool s3 = strncmp(url, "s3://", 5) == 0;
    bool http = !s3 && (strncmp(url, "http://", 7) == 0 || strncmp(url, "https://", 8) == 0);
    if (s3)
        h = std::make_unique<S3File>(url, mode);
    else if (http)
        h = std::make_unique<HTTPFile>(url, mode);
    else
        h = std::make_unique<POSIXIOHandle>(url, mode);
    if (h->error() != 0) {
        int err = h->error();
        h.reset();  // before errno is set: closing may change it
        errno = err;
        return nullptr;
    }
    return h.release();
}

IOHandle* IOHandle::create_gz(const char* url, const char* mode) {
    IOHandle* h = create(url, mode);
    if (!h) return nullptr;
    // The dot is sought in the last path component only, so "runs.gz/data" stays plain while
    // "runs/data.gz" is wrapped.
    const char* base = strrchr(url, '/');
    base = base ? base + 1 : url;
    const char* dot = strrchr(base, '.');
    if (dot && strcmp(dot + 1, "gz") == 0) return new BGZFHandle(h, -1);
    return h;
}

off_t IOHandle::file_size(const char* url) {
    std::unique_ptr<IOHandle> h(create(url, "q"));
    if (!h) return -1;
    return h->size();
}
