/*
 * Tests the socket layer and the protocol code built on it. It covers Source and address parsing,
 * and checks that Listen and Dial refuse bad ports and unbracketed IPv6 hosts. It exercises
 * ReadWriter requests, answers, YAML and samples over a connected Pair, StreamReader's read-to-end
 * limits, and ProbeClient sending a sample to a real listener.
 */
#include "agent/probe/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

#include "agent/probe/probe_client.h"
#include "agent/probe/protocol_test_helpers.h"
#include "agent/probe/read_writer.h"
#include "agent/probe/source.h"

namespace moonquill::agent::probe {
namespace {

using testing_helpers::AgentEnd;
using testing_helpers::Pair;

TEST(SourceTest, Addresses) {
  EXPECT_EQ(Source("unix:///tmp/a.sock").Protocol(), "unix");
  EXPECT_EQ(Source("unix:///tmp/a.sock").Addr(), "/tmp/a.sock");
  EXPECT_EQ(replaceLocalhostAddress(":0", "tcp"), "127.0.0.1:0");
  EXPECT_EQ(replaceLocalhostAddress("[::]:0", "tcp6"), "[::1]:0");
  EXPECT_EQ(replaceLocalhostAddress("[::1]:5", "tcp"), "[::1]:5");
  EXPECT_EQ(replaceLocalhostAddress("localhost:5", "tcp"), "localhost:5");
  EXPECT_EQ(replaceLocalhostAddress("0.0.0.0:5", "tcp"), "0.0.0.0:5");
  EXPECT_TRUE(Source("tcp://127.0.0.1:8307").IsTCPAddr());
  EXPECT_FALSE(Source("127.0.0.1:8307").IsTCPAddr());
}

// Port texts of TCP addresses, and the port each names: only decimal
// digits naming 0 to 65535 do.
struct PortCase {
  std::string port;
  // Empty where the text names no valid port.
  std::optional<uint16_t> want;
};

std::vector<PortCase> PortCases() {
  return {
      {"0", 0},
      {"8307", 8307},
      {"65535", 65535},
      {"080", 80},
      {"000000000000000000000000000065535", 65535},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      // 2^32 + 1 and 2^64 + 81: what a 32- or 64-bit reading wraps to a
      // port.
      {"4294967297", std::nullopt},
      {"18446744073709551697", std::nullopt},
      {std::string(1000, '9'), std::nullopt},
      {"1" + std::string(30, '0'), std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {"", std::nullopt},
      {"http", std::nullopt},
      {"80a", std::nullopt},
      {"0x50", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
  };
}

// ParsePort and Source::HasValidPort must agree for each host form, including an empty host and an
// address with no scheme.
TEST(SourceTest, APortIsANumberFrom0To65535) {
  for (const auto& c : PortCases()) {
    SCOPED_TRACE("port \"" + c.port.substr(0, 40) + "\"");
    EXPECT_EQ(ParsePort(c.port), c.want);
    EXPECT_EQ(Source("tcp://127.0.0.1:" + c.port).HasValidPort(), c.want.has_value());
    EXPECT_EQ(Source("tcp://[::1]:" + c.port).HasValidPort(), c.want.has_value());
    EXPECT_EQ(Source("tcp://:" + c.port).HasValidPort(), c.want.has_value());
    EXPECT_EQ(Source("127.0.0.1:" + c.port).HasValidPort(), c.want.has_value());
  }
  // No port at all, or a colon inside a unix path, is never a valid port.
  EXPECT_FALSE(Source("tcp://127.0.0.1").HasValidPort());
  EXPECT_FALSE(Source("tcp://[::1]").HasValidPort());
  EXPECT_FALSE(Source("tcp://").HasValidPort());
  EXPECT_FALSE(Source("unix:///tmp/a:80").HasValidPort());
}

// A port the address does not name as a number from 0 to 65535 is never
// listened on or dialled, rather than another one it wraps to.
TEST(SourceTest, ListenAndDialTakeNoPortOutOfRange) {
  for (const auto& c : PortCases()) {
    if (c.want) continue;
    SCOPED_TRACE("port \"" + c.port.substr(0, 40) + "\"");
    const std::string address = "127.0.0.1:" + c.port;
    // When the listen is refused, the message names the address and "invalid port" with no
    // resolver involved.
    auto l = Listen("tcp", address);
    EXPECT_FALSE(l.ok()) << "listening on " << (l.ok() ? (*l)->Addr() : "");
    if (!l.ok()) {
      EXPECT_EQ(l.error().message(), "address " + address + ": invalid port");
    }
    auto d = Dial("tcp", address, std::chrono::milliseconds(500));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "dial tcp " + address + ": address " + address + ": invalid port");
  }
  // A valid ephemeral port still works, so the refusals above come from the port alone.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_TRUE(Dial("tcp", (*l)->Addr(), std::chrono::milliseconds(2000)).ok());
}

// An IPv6 host is named in brackets. Without them the host cannot be told
// from the port, and ":::P" would listen on every interface, so such an
// address is refused like one without a port, by the programs' socket
// checks and by Listen and Dial themselves.
TEST(SourceTest, AnIPv6HostOutsideBracketsIsRefused) {
  struct Case {
    std::string address;
    bool valid;
  };
  for (const Case& c : {
           Case{"[::]:0", true},
           Case{"[::1]:0", true},
           Case{"[::ffff:127.0.0.1]:0", true},
           Case{"localhost:0", true},
           Case{":::0", false},
           Case{"::1:0", false},
           Case{"::0", false},
           Case{"fe80::1:0", false},
           Case{"[::1]]:0", false},
           Case{"[[::1]:0", false},
           Case{"[::1:0", false},
           Case{"::1]:0", false},
           Case{"a[b]:0", false},
       }) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(Source("tcp://" + c.address).HasValidPort(), c.valid);
    std::string host, port;
    EXPECT_EQ(SplitHostPort(c.address, &host, &port), c.valid);
    if (c.valid) continue;
    auto l = Listen("tcp", c.address);
    EXPECT_FALSE(l.ok()) << "listening on " << (l.ok() ? (*l)->Addr() : "");
    EXPECT_FALSE(Dial("tcp", c.address, std::chrono::milliseconds(500)).ok());
  }
  // The brackets are stripped from the host returned.
  std::string host, port;
  ASSERT_TRUE(SplitHostPort("[::1]:8307", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "8307");
}

TEST(ReadWriterTest, HeaderBlockAnswerYamlAndSample) {
  Pair p;
  log::CaptureLogger logs;
  AgentEnd a(*p.agent);
  ReadWriter rw(*a.stream, logs.logger());
  // The first two header lines end in "\r\n" and the third in "\n", then a blank line closes the
  // block; the YAML size line and five bytes follow for ReadMoonquillYaml.
  ASSERT_FALSE(p.probe->WriteAll("Moonquill-Query: agentIds=a&signature=s\r\nMoonquill-Auth: id:topsecret\r\n"
                                 "Moonquill-Probe: moonquill_yml\n\nMoonquill-Yaml-Size: 5\nhello"));
  auto req = a.Run(rw.ReadRequest());
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ((*req)->ProbeSecret(), "topsecret");
  // The secret from the auth header must not show up in any log line.
  EXPECT_EQ(logs.str().find("topsecret"), std::string::npos) << logs.str();

  ResponseAborted aborted;
  std::vector<std::string> keys = {"k1", "k2"};
  ASSERT_FALSE(a.Run(rw.WriteResponse(aborted, keys, 42)));
  BufReader pr(*p.probe);
  EXPECT_EQ(*pr.ReadLine(1000), "Moonquill-Response: continue=false\n");
  // Keys are written as the number, a ";" and the keys joined by commas.
  EXPECT_EQ(*pr.ReadLine(1000), "Moonquill-Keys: 42;k1,k2\n");
  EXPECT_EQ(*pr.ReadLine(1000), "\n");

  std::string yaml;
  ASSERT_FALSE(a.Run(rw.ReadMoonquillYaml(&yaml)));
  EXPECT_EQ(yaml, "hello");

  (*req)->SendTimespan = true;
  std::map<std::string, int> funcs = {{"f", 2}};
  std::vector<std::string> spans = {"=a", "^b"};
  ASSERT_FALSE(a.Run(rw.WriteHeaderSection(funcs, spans)));
  EXPECT_EQ(*pr.ReadLine(1000), "Moonquill-Fn-Args: f 2\n");
  EXPECT_EQ(*pr.ReadLine(1000), "Moonquill-Timespan: =a\n");
  EXPECT_EQ(*pr.ReadLine(1000), "Moonquill-Timespan: ^b\n");
  EXPECT_EQ(*pr.ReadLine(1000), "\n");

  // Started before the probe writes, so the read waits until CloseWrite ends the stream.
  auto result = a.Start(rw.ReadProfile());
  ASSERT_FALSE(p.probe->WriteAll("file: x\n"));
  p.probe->CloseWrite();
  EXPECT_FALSE(result.get());
  EXPECT_EQ(rw.TakeBuffer().view(), "file: x\n");
}

// A sample is read to the end of the stream whatever its length, in
// steps that grow with it, and one byte past the limit is refused.
TEST(StreamReaderTest, ReadAllToTheEndOrTheLimit) {
  struct Case {
    size_t size;
    size_t max;
    bool fits;
  };
  // big is 3 MiB plus 7 bytes. It fits a limit equal to its size and fails one byte below, so the
  // boundary is exact.
  const size_t big = (size_t{3} << 20) + 7;
  for (const Case& c : std::vector<Case>{{0, 10, true},
                                         {1, 1, true},
                                         {4095, 4096, true},
                                         {4096, 4096, true},
                                         {4097, 4096, false},
                                         {big, big, true},
                                         {big, big - 1, false},
                                         {big, size_t{64} << 20, true}}) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, limit " << c.max);
    Pair p;
    AgentEnd a(*p.agent);
    StreamReader reader(*a.stream);
    std::string sent(c.size, '\0');
    // A 23-byte cycle makes a chunk that is dropped or misplaced change the content.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
    std::thread writer([&] {
      (void)p.probe->WriteAll(sent);
      p.probe->CloseWrite();
    });
    SampleBuffer got;
    Error err = a.Run(reader.ReadAll(&got, c.max));
    // When the reader stops early, the writer may still be blocked; shutting down the agent end
    // wakes it so the join returns.
    p.agent->Shutdown();
    writer.join();
    if (c.fits) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_TRUE(got.view() == sent);
    } else {
      EXPECT_TRUE(Is(err, kTooLarge)) << err.message();
      // A refused read never holds more than the limit.
      EXPECT_LE(got.size(), c.max);
    }
  }
}

// A probe may send its whole sample before it reads anything. With a
// header section and a sample both larger than the sockets' buffers, the
// agent must read while it writes, or both ends wait on each other.
TEST(ReadWriterTest, HeaderSectionLargerThanTheSocketWhileTheProbeSendsEarly) {
  Pair p;
  log::CaptureLogger logs;
  AgentEnd a(*p.agent);
  ReadWriter rw(*a.stream, logs.logger());
  ASSERT_FALSE(p.probe->WriteAll("Moonquill-Query: agentIds=a&signature=s\n\n"));
  ASSERT_TRUE(a.Run(rw.ReadRequest()).ok());
  // Past the deadline the test fails instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  a.stream->SetReadDeadline(deadline);
  a.stream->SetWriteDeadline(deadline);
  p.probe->SetReadDeadline(deadline);
  p.probe->SetWriteDeadline(deadline);
  std::map<std::string, int> funcs;
  // 40000 long names make a header section of over 1 MiB, more than the socket buffers hold.
  for (int i = 0; i < 40000; ++i) funcs["function_with_a_long_name_" + std::to_string(i)] = i % 5;
  const std::string sample(4 << 20, 's');
  std::string section;
  std::thread probe([&] {
    (void)p.probe->WriteAll(sample);
    (void)p.probe->CloseWrite();
    BufReader pr(*p.probe);
    (void)pr.ReadAll(&section, 64 << 20);
  });
  // Writing the section and reading the profile together lets the 4 MiB sample drain while the
  // section goes out.
  Error err = a.Run(rw.WriteHeaderSectionReadProfile(funcs, {}));
  // Ends the stream so the probe's ReadAll finishes and the thread can be joined.
  a.stream->CloseWrite();
  probe.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(rw.TakeBuffer().view() == sample);
  ASSERT_GT(section.size(), size_t{1} << 20);
  EXPECT_TRUE(section.starts_with("Moonquill-Fn-Args: function_with_a_long_name_0 0\n"));
  EXPECT_TRUE(section.ends_with("\n\n"));
}

TEST(ReadWriterTest, ErrorAnswerHasNoKeysLine) {
  Pair p;
  log::CaptureLogger logs;
  AgentEnd a(*p.agent);
  ReadWriter rw(*a.stream, logs.logger());
  ResponseError answer(205, "Signature 'x' is invalid");
  std::vector<std::string> keys = {"k"};
  ASSERT_FALSE(a.Run(rw.WriteResponse(answer, keys, 1)));
  p.agent->CloseWrite();
  std::string all;
  BufReader pr(*p.probe);
  EXPECT_FALSE(pr.ReadAll(&all, 1000));
  // An error answer carries the code and text on one line and then the blank line, with no keys
  // line.
  EXPECT_EQ(all, "Moonquill-Error: 205 Signature 'x' is invalid\n\n");
}

TEST(ReadWriterTest, BoundedHeaderBlock) {
  {
    Pair p;
    log::CaptureLogger logs;
    AgentEnd a(*p.agent);
    ReadWriter rw(*a.stream, logs.logger());
    // A 2 MiB line passes the 1 MiB line limit before any newline arrives.
    std::thread writer([&] { (void)p.probe->WriteAll(std::string(2 << 20, 'a') + "\n\n"); });
    auto req = a.Run(rw.ReadRequest());
    EXPECT_FALSE(req.ok());
    EXPECT_EQ(req.error().message(), "header line longer than 1048576 bytes");
    p.agent->Shutdown();
    writer.join();
  }
  {
    Pair p;
    log::CaptureLogger logs;
    AgentEnd a(*p.agent);
    ReadWriter rw(*a.stream, logs.logger());
    // With no blank line before end of stream, the block is incomplete and fails with "EOF".
    ASSERT_FALSE(p.probe->WriteAll("Moonquill-Query: signature=s\n"));
    p.probe->CloseWrite();
    auto req = a.Run(rw.ReadRequest());
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.error().message(), "EOF");
  }
  // Lines below the line limit still add up to the block's.
  {
    Pair p;
    log::CaptureLogger logs(log::lib::kError);
    AgentEnd a(*p.agent);
    ReadWriter rw(*a.stream, logs.logger());
    std::thread writer([&] {
      std::string block = "Moonquill-Query: signature=s\n";
      // Each pad line is kMaxHeaderLineSize minus 8 bytes, under the line limit, but three of them
      // pass the 2 MiB block limit.
      for (int i = 0; i < 3; ++i) block += "X-Pad: " + std::string(kMaxHeaderLineSize - 16, 'p') + "\n";
      (void)p.probe->WriteAll(block + "\n");
    });
    auto req = a.Run(rw.ReadRequest());
    EXPECT_FALSE(req.ok());
    EXPECT_EQ(req.error().message(), "header block longer than 2097152 bytes");
    p.agent->Shutdown();
    writer.join();
  }
  // A block just within the limit is read.
  {
    Pair p;
    log::CaptureLogger logs(log::lib::kError);
    AgentEnd a(*p.agent);
    ReadWriter rw(*a.stream, logs.logger());
    std::thread writer([&] {
      std::string block = "Moonquill-Query: signature=s\n";
      block += "X-Pad: " + std::string(kMaxHeaderLineSize - 16, 'p') + "\n";
      // The third line is sized so that the block plus the closing blank line totals exactly
      // kMaxHeaderBlockSize.
      block += "X-Pad: " + std::string(kMaxHeaderBlockSize - block.size() - 9, 'p') + "\n";
      (void)p.probe->WriteAll(block + "\n");
    });
    auto req = a.Run(rw.ReadRequest());
    EXPECT_TRUE(req.ok()) << req.error().message();
    writer.join();
  }
}

TEST(ReadWriterTest, YamlSizeErrors) {
  struct Case {
    std::string input;
    std::string err;
  } cases[] = {
      {"Moonquill-Yaml-Size: 0\n", ""},
      {"Moonquill-Yaml-Size: 3: x\nabc", ""},
      {"Something-else-entirely\n", "Moonquill-Yaml-Size header missing"},
      {"Moonquill-Yaml-Size: -1\n", "negative size -1"},
      {"Moonquill-Yaml-Size: 1099511627776\n", "size 1099511627776 is above the limit of 1048576 bytes"},
      {"Moonquill-Yaml-Size: 10\nabc", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Pair p;
    log::CaptureLogger logs;
    AgentEnd a(*p.agent);
    ReadWriter rw(*a.stream, logs.logger());
    ASSERT_FALSE(p.probe->WriteAll(c.input));
    p.probe->CloseWrite();
    std::string yaml;
    Error err = a.Run(rw.ReadMoonquillYaml(&yaml));
    EXPECT_EQ(err.message(), c.err) << c.input;
  }
}

TEST(ProbeClientTest, SkipsHeaderSectionAndSendsSample) {
  auto listener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  std::string received;
  std::thread agent([&] {
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn.ok());
    log::CaptureLogger logs;
    AgentEnd a(**conn);
    ReadWriter rw(*a.stream, logs.logger());
    ASSERT_TRUE(a.Run(rw.ReadRequest()).ok());
    ResponseContinue answer(false, 100, false, true);
    std::vector<std::string> keys = {"k"};
    std::map<std::string, int> funcs = {{"a", 1}, {"b", 2}};
    std::vector<std::string> spans;
    (void)a.Run(rw.WriteResponse(answer, keys, 5));
    (void)a.Run(rw.WriteHeaderSection(funcs, spans));
    (void)a.Run(rw.ReadProfile());
    received = std::string(rw.TakeBuffer().view());
  });
  // The probe sends its request and sample; the agent thread answers, writes the section, and
  // reads the sample through to end of stream.
  Probe probe = NewProbe("tcp", (*listener)->Addr());
  EXPECT_FALSE(probe.Send("sample\n", "agentIds=a&signature=s"));
  agent.join();
  EXPECT_EQ(received, "sample\n");
  Probe idle = NewProbe("tcp", "[::]:1");
  // The wildcard "[::]" is replaced by the IPv6 loopback address.
  EXPECT_EQ(idle.address(), "[::1]:1");
  // Closing a probe that never sent anything returns no error.
  EXPECT_FALSE(idle.Close());
}

}  // namespace
}  // namespace moonquill::agent::probe
