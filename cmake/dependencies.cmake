set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json system)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(ZLIB REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(tl-expected CONFIG REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi krb5)
# The agent's heap is jemalloc's (velder_allocator): every proxied request
# allocates and frees its coroutine frames and buffers on seven workers, and
# glibc's allocator costs the plain request path about a quarter more CPU
# under load. Sanitizer builds keep the sanitizer's own allocator.
add_library(velder_allocator INTERFACE)
if(NOT VELDER_SANITIZE)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_link_libraries(velder_allocator INTERFACE PkgConfig::JEMALLOC)
endif()
if(VELDER_BUILD_TESTS OR VELDER_BUILD_BENCH)
  find_package(GTest CONFIG REQUIRED)
  # grpc++ serves the fake control plane of the tests and of the proxy
  # benchmark only; the agent never links it.
  find_package(gRPC CONFIG REQUIRED)
endif()
if(VELDER_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# Asio is used header-only with the standard coroutine support.
# Coroutine frames come from the general allocator, not Asio's per-thread
# frame cache: that cache is found through a thread-local inside the frame's
# operator new, which clang inlines into the calling coroutine's body and may
# look up before a suspension and reuse after the coroutine resumed on
# another worker. Two workers then share one cache without a lock and hand
# the same block to two coroutines (tests/runtime/coroutine_frame_test.cpp).
# Asio's per-thread cache of operation memory (handlers, cancellation
# state) keeps eight blocks a purpose instead of two: an HTTP/2 connection
# has several streams' operations in flight at once, and with two most of
# them missed the cache. Every translation unit must agree on these, so they
# travel with velder_asio.
add_library(velder_asio INTERFACE)
target_link_libraries(velder_asio INTERFACE Boost::headers Boost::system Threads::Threads)
target_compile_definitions(velder_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
