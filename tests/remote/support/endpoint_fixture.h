// A viewer holding a small model of three scenes, the server on a free port, and the exact
// bytes of the answers the tests expect.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "render/viewer.h"

extern const std::string STATUS_ONLY_204;

// The head of an answer with a body, byte for byte.
std::string head(int code, const std::string& type, size_t length);
std::string answer(int code, const std::string& type, const std::string& body);
// "Host: 127.0.0.1:<port of the running server>" as a header line.
std::string ownHost();
// A GET request with the given extra header lines.
std::string get(const std::string& target, const std::string& headers = ownHost());

class ControlEndpoints : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    Engine& engine() { return viewer->engine(); }

    static Viewer* viewer;
    uint16_t port = 0;
};
