#pragma once
int s();

// Seams of the refused styles (naming namespace testing or reset_for_test in a comment is none).
namespace testing {
void reset_for_test();
void reset_for_testing();
}  // namespace testing
