// The translation unit that carries a shared precompiled header: the test programs' gtest and gmock, or the local API's generated gRPC code.
