/*
 * Checks two socket helpers against the live Windows API: one clears the inherit flag of a
 * socket's handle, the other words an error code as the program's own system messages do. The
 * fixture starts Winsock before each test and ends it afterwards, because sockets can only be made
 * in between.
 */
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include "os/net.h"
#include "os/os_windows.h"

namespace pavenor {
namespace {

class NetWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0); }
  void TearDown() override { WSACleanup(); }
  WSADATA wsa_{};
};

TEST_F(NetWindowsTest, SocketIsNotInherited) {
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(s, INVALID_SOCKET);
  const auto handle = reinterpret_cast<HANDLE>(s);
  // Sets the flag first, so that finding it clear later shows the helper cleared it.
  ASSERT_TRUE(SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(handle, &flags));
  ASSERT_NE(flags & HANDLE_FLAG_INHERIT, 0u);
  EXPECT_TRUE(keepSocketFromChildren(static_cast<uint64_t>(s)));
  ASSERT_TRUE(GetHandleInformation(handle, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  closesocket(s);
}

// The text must survive the trip to UTF-16 and back byte for byte; MB_ERR_INVALID_CHARS makes the
// last call return 0 on malformed bytes instead of replacing them.
bool validUtf8(const std::string& s) {
  return !s.empty() && !widen(s).empty() && narrow(widen(s)) == s &&
         MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                             nullptr, 0) > 0;
}

// Socket errors read as the program's other system messages: US English first, in UTF-8,
// whatever the user's language (Boost's own text follows the ANSI code page).
TEST_F(NetWindowsTest, SocketErrorTextIsTheProgramsSystemMessage) {
  const LANGID saved = GetThreadUILanguage();
  SetThreadUILanguage(MAKELANGID(LANG_PORTUGUESE, SUBLANG_PORTUGUESE_BRAZILIAN));
  for (const int code :
       {WSAEADDRINUSE, WSAEMFILE, WSAECONNRESET, static_cast<int>(ERROR_FILE_NOT_FOUND)}) {
    const std::string text = socketErrorText(code);
    EXPECT_EQ(text, systemMessage(static_cast<uint32_t>(code))) << code;
    EXPECT_TRUE(validUtf8(text)) << code;
    EXPECT_EQ(text.find('\n'), std::string::npos) << code;
  }
  SetThreadUILanguage(saved);
}

}  // namespace
}  // namespace pavenor
