# `veltro-feed build`: manifest, deterministic gzip and signing, and the check of its own output.
# Included from tools/CMakeLists.txt.
find_package(ZLIB REQUIRED)

add_library(feed_publish STATIC
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gzip_pack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/det_sign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feed_build.cpp)
target_include_directories(feed_publish PUBLIC ${PROJECT_SOURCE_DIR})
# feed: the updater's own line reader, so the self-check reads the feed as the updater will.
target_link_libraries(feed_publish PUBLIC feedsign feed ZLIB::ZLIB OpenSSL::Crypto)

target_sources(veltro-feed PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cmd_build.cpp)
target_link_libraries(veltro-feed PRIVATE feed_publish)
