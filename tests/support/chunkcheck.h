#pragma once
// Checks a chunk writer's two passes against each other: the size pass (null
// file) must announce exactly the bytes the write pass writes, and when the
// output begins with a chunk header its size field must say the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

// writer(nullptr) returns the size the chunk will have; writer(file) writes it
// and returns non-zero on success. Adapt any writer with a lambda.
::testing::AssertionResult ChunkSizePassMatches(const std::function<int64_t(FILE*)>& writer,
                                                std::vector<uint8_t>* written = nullptr);

// Runs fn on a temporary file holding bytes, positioned at its start.
void WithChunkFile(const std::vector<uint8_t>& bytes, const std::function<void(FILE*)>& fn);
