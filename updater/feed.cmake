# Feed buffer and line reader: shared by the client and the signature check.
add_library(feed STATIC ${CMAKE_CURRENT_LIST_DIR}/feed.cpp)
target_include_directories(feed PUBLIC ${PROJECT_SOURCE_DIR})
