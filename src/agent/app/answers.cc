/*
 * Reads one-word answers from a stream. ReadWord skips blanks, collects a word of at most
 * kMaxAnswerBytes and then accepts only blanks up to the line end; on a failed line it consumes
 * the rest of the line. ReadSecretWord wraps ReadWord, turning echo off when standard input is a
 * terminal and putting the saved terminal state back if a signal ends the program mid-read.
 */
#include "agent/app/answers.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

namespace moonquill::agent::app {

const Error kErrUnexpectedNewline("unexpected newline");
const Error kErrExpectedNewline("expected newline");
const Error kErrAnswerTooLong("answer too long");

namespace {

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Consumes what is left of the line, so that the next prompt starts fresh.
void SkipLine(std::istream& in) {
  for (int c = in.get(); c != std::char_traits<char>::eof() && c != '\n'; c = in.get()) {
  }
}

// The terminal state put back by the signal handler while echo is off.
struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restores echo only while a read is in progress, then resets the default action and re-raises, so
// the process ends as the signal would have ended it.
void RestoreEchoAndDie(int sig) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

Result<std::string> ReadWord(std::istream& in) {
  using traits = std::char_traits<char>;
  int c = in.get();
  while (c != traits::eof() && IsBlank(c)) c = in.get();
  if (c == traits::eof()) return kEOF;
  if (c == '\n') return kErrUnexpectedNewline;
  std::string word;
  while (c != traits::eof() && c != '\n' && !IsBlank(c)) {
    // The check comes before appending, so a word of exactly kMaxAnswerBytes is accepted; one more
    // byte fails and skips the rest of the line.
    if (word.size() >= kMaxAnswerBytes) {
      SkipLine(in);
      return kErrAnswerTooLong;
    }
    word += static_cast<char>(c);
    c = in.get();
  }
  while (c != traits::eof() && c != '\n') {
    if (!IsBlank(c)) {
      SkipLine(in);
      return kErrExpectedNewline;
    }
    c = in.get();
  }
  return word;
}

Result<std::string> ReadSecretWord(std::istream& in) {
  if (&in != &std::cin || ::isatty(STDIN_FILENO) != 1) return ReadWord(in);
  struct termios saved {};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return ReadWord(in);
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line end still shows

  struct sigaction act {};
  act.sa_handler = RestoreEchoAndDie;
  sigemptyset(&act.sa_mask);
  struct sigaction old[std::size(kRestoreSignals)];
  // Saved before the handlers go in and before g_echo_off is set, so a signal arriving in between
  // finds a complete state to restore.
  g_saved_termios = saved;
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    ::sigaction(kRestoreSignals[i], nullptr, &old[i]);
    // An ignored signal (nohup's SIGHUP) ends nothing and stays ignored.
    if (old[i].sa_handler != SIG_IGN) ::sigaction(kRestoreSignals[i], &act, nullptr);
  }
  g_echo_off = 1;
  bool quieted = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;

  auto word = ReadWord(in);

  // Echo is put back before the old handlers return, so a signal in that gap still reaches the
  // restoring handler.
  if (quieted) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  g_echo_off = 0;
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &old[i], nullptr);
  return word;
}

}  // namespace moonquill::agent::app
