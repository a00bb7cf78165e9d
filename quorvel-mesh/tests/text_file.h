#pragma once
// Whole text files the tests write and read back.

#include "quorvel/base/testing/text_file.h"

namespace quorvel::mesh::testing {

using base::testing::read_text;
using base::testing::write_text;

} // namespace quorvel::mesh::testing
