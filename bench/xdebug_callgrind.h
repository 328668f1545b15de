// A callgrind file as Xdebug's profiler writes it for a PHP script that
// renders a page a number of times: templating, string work and three
// recursive functions, PHP's internal functions among the callees.
//
//   XdebugCallgrind(loops): the profile of `loops` rounds of the script.
//   Each call of a function is one block, written when the call returns
//   (so after the blocks of its callees): "fl=" and "fn=" with compressed
//   ids, the name given at an id's first use only, the call's own cost
//   line, then a "cfl=", "cfn=", "calls=" and cost line for each call it
//   made. "{main}" comes last with one such pair per call the loop made,
//   then the summary. Positions are lines; the events are Time and Memory.
//
// 400 rounds make about 8 MB and 1.1 million lines, the size of a real
// profile of such a script.
//
// Thread safety: XdebugCallgrind is a pure function; a writer is used by
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace moonquill::bench {

class XdebugWriter {
 public:
  explicit XdebugWriter(int loops) : rng_(11) {
    out_ =
        "version: 1\ncreator: xdebug 3.2.0 (PHP 8.2.36)\ncmd: /var/www/site/render.php\npart: 1\n"
        "positions: line\n\nevents: Time_(10ns) Memory_(bytes)\n\n";
    Frame main(kMain, 1);
    for (int i = 0; i < loops; ++i) {
      Call(main, kConstruct, 40, [&](Frame&) {});
      Call(main, kRender, 41, [&](Frame& f) { Render(f); });
      Call(main, kTree, 42, [&](Frame& t) { Tree(t, 4); });
      Call(main, kCountLeaves, 42, [&](Frame& c) { CountLeaves(c, 4); });
    }
    Write(main);
    out_ += "summary: " + std::to_string(main.time) + " " + std::to_string(main.memory) + "\n";
  }
  std::string Take() { return std::move(out_); }

 private:
  enum Function {
    kConstruct, kMd5, kSubstr, kImplode, kWords, kTrim, kLower, kPregReplace, kSlugify, kFib,
    kHtmlChars, kEscape, kStrReplace, kTemplate, kRender, kTree, kCountLeaves, kMain, kFunctions
  };
  struct Frame {
    Frame(int f, int l) : function(f), line(l) {}
    int function;
    int line;
    int64_t time = 0;    // inclusive
    int64_t memory = 0;  // inclusive
    int64_t own_time = 0;
    int64_t own_memory = 0;
    std::string calls;  // the "cfl=" ... lines of the calls it made
  };

  static const char* Name(int f) {
    static const char* const names[kFunctions] = {
        "Site\\Page->__construct", "php::md5", "php::substr", "php::implode", "Site\\Text::words", "php::trim",
        "php::strtolower", "php::preg_replace", "Site\\Text::slugify", "Site\\Math::fib", "php::htmlspecialchars",
        "Site\\View::escape", "php::str_replace", "Site\\View::render_template", "Site\\Page->render",
        "Site\\Tree::build", "Site\\Tree::count_leaves", "{main}"};
    return names[f];
  }
  // 1: PHP's internal functions; 2, 3, 4: the script's files.
  static int File(int f) {
    switch (f) {
      case kMd5: case kSubstr: case kImplode: case kTrim: case kLower: case kPregReplace: case kHtmlChars:
      case kStrReplace:
        return 1;
      case kWords: case kSlugify: case kFib:
        return 2;
      case kEscape: case kTemplate:
        return 3;
      default:
        return 4;
    }
  }
  static const char* FileName(int file) {
    static const char* const names[] = {"", "php:internal", "/var/www/site/src/Text.php",
                                        "/var/www/site/src/View.php", "/var/www/site/render.php"};
    return names[file];
  }

  // Runs `body` as a call of `f` from `caller` at `line`, writes the
  // callee's block, and adds the call to the caller.
  template <typename Body>
  void Call(Frame& caller, int f, int line, Body body) {
    Frame callee(f, line);
    callee.own_time = 5 + static_cast<int64_t>(rng_() % (File(f) == 1 ? 60 : 900));
    callee.own_memory = rng_() % 4 == 0 ? static_cast<int64_t>(rng_() % 400) : 0;
    body(callee);
    Write(callee);
    caller.calls += "cfl=" + FileId(f) + "\ncfn=" + FunctionId(f) + "\ncalls=1 0 0\n" + std::to_string(line) + " " +
                    std::to_string(callee.time) + " " + std::to_string(callee.memory) + "\n";
    caller.time += callee.time;
    caller.memory += callee.memory;
  }

  void Write(Frame& f) {
    f.time += f.own_time;
    f.memory += f.own_memory;
    out_ += "fl=" + FileId(f.function) + "\n";
    out_ += "fn=" + FunctionId(f.function) + "\n";
    out_ += std::to_string(f.line) + " " + std::to_string(f.own_time) + " " + std::to_string(f.own_memory) + "\n";
    out_ += f.calls;
    out_ += "\n";
  }

  // "(N) name" the first time, "(N)" after; ids are numbered in the order
  // they are first written. A callee's block comes before any call of it,
  // so names are given at "fl=" and "fn=" lines, as Xdebug's are.
  static std::string Id(std::vector<int>& ids, int& last, int which, const char* name) {
    if (ids.empty()) ids.resize(kFunctions, 0);
    int& id = ids[static_cast<size_t>(which)];
    if (id != 0) return "(" + std::to_string(id) + ")";
    id = ++last;
    return "(" + std::to_string(id) + ") " + name;
  }
  std::string FileId(int f) { return Id(file_ids_, files_, File(f), FileName(File(f))); }
  std::string FunctionId(int f) { return Id(function_ids_, functions_, f, Name(f)); }

  void Words(Frame& f, int n) {
    Call(f, kWords, 20, [&](Frame& w) {
      for (int i = 0; i < n; ++i) {
        Call(w, kMd5, 16, [](Frame&) {});
        Call(w, kSubstr, 16, [](Frame&) {});
      }
      Call(w, kImplode, 17, [](Frame&) {});
    });
  }
  void Slugify(Frame& f) {
    Call(f, kSlugify, 12, [&](Frame& s) {
      Call(s, kTrim, 10, [](Frame&) {});
      Call(s, kLower, 10, [](Frame&) {});
      Call(s, kPregReplace, 11, [](Frame&) {});
      Call(s, kTrim, 12, [](Frame&) {});
    });
  }
  void Fib(Frame& f, int n, int line) {
    Call(f, kFib, line, [&](Frame& g) {
      if (n < 2) return;
      Fib(g, n - 1, 19);
      Fib(g, n - 2, 19);
    });
  }
  void Render(Frame& f) {
    Words(f, 8);
    Slugify(f);
    Fib(f, 8, 34);
    Call(f, kTemplate, 35, [&](Frame& t) {
      for (int i = 0; i < 4; ++i) {
        Call(t, kEscape, 4, [&](Frame& e) { Call(e, kHtmlChars, 8, [](Frame&) {}); });
        Call(t, kStrReplace, 4, [](Frame&) {});
      }
    });
  }
  void Tree(Frame& f, int depth) {
    if (depth == 0) {
      Words(f, 2);
      Slugify(f);
      return;
    }
    Call(f, kTree, 23, [&](Frame& l) { Tree(l, depth - 1); });
    Call(f, kTree, 23, [&](Frame& r) { Tree(r, depth - 1); });
  }
  void CountLeaves(Frame& f, int depth) {
    if (depth == 0) return;
    Call(f, kCountLeaves, 27, [&](Frame& l) { CountLeaves(l, depth - 1); });
    Call(f, kCountLeaves, 27, [&](Frame& r) { CountLeaves(r, depth - 1); });
  }

  std::mt19937 rng_;
  std::string out_;
  std::vector<int> file_ids_;
  std::vector<int> function_ids_;
  int files_ = 0;
  int functions_ = 0;
};

inline std::string XdebugCallgrind(int loops) { return XdebugWriter(loops).Take(); }

}  // namespace moonquill::bench
