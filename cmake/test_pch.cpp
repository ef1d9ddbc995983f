// The translation unit that carries the test programs' precompiled gtest and gmock.
