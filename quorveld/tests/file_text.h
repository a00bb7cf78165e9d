#pragma once
// A whole file as text: what a test writes for the agent to read and reads back of what it
// wrote.

#include "quorvel/base/testing/text_file.h"

namespace quorvel::agent::testing {

using base::testing::read_text;
using base::testing::write_text;

} // namespace quorvel::agent::testing
