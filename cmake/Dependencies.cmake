# External libraries (Debian packages listed in deps/apt-packages.txt).
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
# OpenSSL: headers only. src/base/tls_library opens libssl/libcrypto at run time when a remote
# input needs them, so that runs over local files do not pay for loading them at start-up.
find_package(OpenSSL 3 REQUIRED)
find_package(Boost REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# The Python plug-in (src/algo/python, a module loaded on first use) embeds Python 3.
pkg_check_modules(PYTHON_EMBED REQUIRED IMPORTED_TARGET python3-embed)
# The Python that build steps and script tests run under: Debian's (python3 in deps/apt-packages.txt),
# not a version manager's shim earlier on PATH, which costs a second or more per start and may lack
# the Debian modules (numpy, pysam) the oracles import. PATH's python3 only where /usr/bin has none.
find_program(MORVATEL_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(MORVATEL_PYTHON python3 REQUIRED)
find_library(LMDB_LIBRARY lmdb REQUIRED)
find_library(BZ2_LIBRARY bz2 REQUIRED)
find_library(LZMA_LIBRARY lzma REQUIRED)
# Copy number: the panel-of-normals file (HDF5 C++, in its own module: see CMakeLists.txt) and the
# singular value decomposition (LAPACKE, in its own module with LAPACK and BLAS: see CMakeLists.txt).
find_package(HDF5 REQUIRED COMPONENTS C CXX)
find_library(LAPACKE_LIBRARY lapacke REQUIRED)
find_library(LAPACK_LIBRARY lapack REQUIRED)
# The recalibration's mixture models factorise with the same LAPACKE, over the reference BLAS (a
# threaded BLAS would change the bits with the thread count).
find_library(BLAS_LIBRARY blas REQUIRED)

add_library(morvatel_deps INTERFACE)
target_include_directories(morvatel_deps INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated
  ${OPENSSL_INCLUDE_DIR})
target_link_libraries(morvatel_deps INTERFACE
  Threads::Threads ZLIB::ZLIB Boost::headers nlohmann_json::nlohmann_json
  PkgConfig::DEFLATE PkgConfig::ISAL ${LMDB_LIBRARY} ${BZ2_LIBRARY} ${LZMA_LIBRARY} ${CMAKE_DL_LIBS})
