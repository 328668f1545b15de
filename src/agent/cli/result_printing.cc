// What the profiling commands show once a profile is uploaded: where to see
// it, the processing verdict, and one line per headline metric.
#include <fmt/format.h>

#include "agent/app/streams.h"
#include "agent/cli/colour.h"
#include "agent/cli/config.h"
#include "agent/http/client_service.h"
#include "agent/log/log.h"
#include "base/text.h"

namespace moonquill::agent::cli {

namespace {

// At most this many polls, waiting (i + 1) x kPollStep after poll i.
constexpr int kMaxPolls = 15;
// With 15 polls the waits are 0.5 s, 1 s, … 7.5 s, 60 s in all when every answer is "in_progress".
// The last poll still waits before the loop gives up.
constexpr std::chrono::milliseconds kPollStep{500};
// From this poll on an "empty" answer ends the wait.
constexpr int kLastEmptyPoll = 4;

}  // namespace

bool Config::PrintProfileSummary() {
  PrintProfileURL();
  std::string target = RequestID;
  // A "profile" link from an earlier answer, when there is one, replaces the request ID as what is
  // polled.
  if (ProfileLinks && http::HasLink(*ProfileLinks, "profile")) target = http::GetLink(*ProfileLinks, "profile");

  bool result = false;
  std::string body;
  for (int i = 0; i < kMaxPolls; ++i) {
    auto answer = Api()->Profile(target, Json);
    if (!answer.ok()) {
      if (!Quiet) {
        logger_.Errorf("Failed to fetch profile processing status: {}\n", ForTerminal(answer.error().message()));
      }
      // A failed fetch ends the wait at once, and the JSON body of earlier polls is not printed.
      return false;
    }
    // Links are replaced on every answer, so the report printed later uses the latest ones.
    ProfileLinks = answer->profile.Links;
    body = std::move(answer->body);
    const std::string& status = answer->profile.Status.Name;
    // Poll i waits (i + 1) × 500 ms, e.g. 1.5 s after the third poll.
    auto wait = [&] { Sleep(kPollStep * (i + 1)); };
    if (status == "in_progress") {
      wait();
      continue;
    }
    if (status == "empty") {
      // Polls 0 to 3 wait on "empty" (5 s in all). The fifth "empty" answer is taken as final.
      if (i < kLastEmptyPoll) {
        wait();
        continue;
      }
      if (!Quiet) {
        logger_.Info(
            "The processing status of the profile couldn't be determined as it doesn't seem to have been "
            "uploaded");
      }
    } else if (status == "finished") {
      if (!Quiet) {
        printProfileReport(answer->profile);
        app::OutputWriter() << "\n";
        printProfileEnvelopes(answer->profile);
      }
      result = true;
    } else if (status == "rejected") {
      if (!Quiet) {
        app::ErrorWriter() << "Processing your profile has failed for the following reason: "
                           << ForTerminal(answer->profile.Status.FailureReason) << "\n";
        app::ErrorWriter().flush();
      }
    }
    // Every status other than "in_progress" and an early "empty" ends polling. A status not named
    // here ends it silently with `false`.
    break;
  }
  // The last body received is printed whether or not processing finished.
  if (Json && !body.empty()) {
    app::RawOutputWriter() << body;
    app::RawOutputWriter().flush();
  }
  return result;
}

void Config::PrintProfileURL() {
  // A new reference was asked for but the slot holds none: the warning is printed even when
  // `Quiet` is set, since the `Quiet` check comes after it.
  if (AsNewReference && ProfileSlot.IsNoReference()) {
    std::ostream& err = app::ErrorWriter();
    err << Paint(err, Colour::kRed, "\nWARNING: ");
    err.flush();
    if (!CollabToken || CollabToken->IsPersonal()) {
      logger_.Error("It seems you've reached your reference quota. Several options:");
    } else {
      logger_.Errorf("It seems you've reached your reference quota for {}. Several options:",
                     ForTerminal(CollabToken->Name));
    }
    err << "\n";
    err.flush();
    logger_.Error("* Remove some reference profiles from the web UI;");
    logger_.Errorf("* Get in touch with {} to increase\n  your number of reference profiles.", SalesContact());
    err << "\n";
    err.flush();
    logger_.Error("A regular profile has been saved.");
    err << "\n";
    err.flush();
  }
  if (Quiet) return;

  std::string link = "n/a";
  if (ProfileLinks) {
    // The comparison graph is preferred unless this profile itself becomes the new reference. With
    // neither link, "n/a" is shown.
    if (http::HasLink(*ProfileLinks, "comparison_graph_url") && !ProfileSlot.IsForNewReference()) {
      link = http::GetLink(*ProfileLinks, "comparison_graph_url");
    } else if (http::HasLink(*ProfileLinks, "graph_url")) {
      link = http::GetLink(*ProfileLinks, "graph_url");
    }
  }
  std::ostream& out = app::OutputWriter();
  out << "Graph URL " << Paint(out, Colour::kGreen, ForTerminal(link)) << "\n";
  if (ProfileSlot.IsForNewReference()) {
    out << "Reference:   #" << ProfileSlot.Number << ". " << ForTerminal(ProfileSlot.Title());
    if (CollabToken && !CollabToken->IsPersonal()) out << " (" << ForTerminal(CollabToken->Name) << ")";
    out << "\n";
  }
  out.flush();
}

void Config::printProfileReport(const http::Profile& profile) {
  std::ostream& out = app::OutputWriter();
  // With no links the link is empty, so the assertion and recommendation lines carry only the
  // query part.
  const std::string link = ForTerminal(ProfileLinks ? http::GetLink(*ProfileLinks, "graph_url") : std::string());
  if (profile.Report) {
    const http::ProfileReport& report = *profile.Report;
    // Errored or failed reports are red, successful ones green, any other state uncoloured.
    Colour colour = report.IsErrored() || report.IsFailed() ? Colour::kRed
                    : report.IsSuccessful()                 ? Colour::kGreen
                                                            : Colour::kNone;
    out << Paint(out, colour,
                 fmt::format("{} {}?settings%5BtabPane%5D=assertions", report.DisplaySummary(), link));
  } else {
    out << "No tests! Create some now " << Endpoint << "/docs/cookbooks/tests";
  }
  out << "\n";
  if (profile.RecommendationReport) {
    const http::ProfileReport& report = *profile.RecommendationReport;
    if (report.IsFailed()) {
      size_t failed = 0;
      // The shown number counts failing tests, with a plural "s" only above one: 3 failures give
      // "3 recommendations".
      for (const auto& test : report.Tests) failed += test.IsFailed() ? 1 : 0;
      out << Paint(out, Colour::kYellow,
                   fmt::format("{} recommendation{} {}?settings%5BtabPane%5D=recommendations", failed,
                               failed > 1 ? "s" : "", link));
    } else {
      out << Paint(out, Colour::kGreen, "No recommendations");
    }
  } else {
    out << "No recommendations";
  }
  out << "\n";
  out.flush();
}

void Config::printProfileEnvelopes(const http::Profile& profile) {
  const http::ProfileCosts& env = profile.Envelopes;
  // With deltas, each line adds the change and its percentage. Without deltas, only the plain
  // value is shown.
  if (profile.Deltas) {
    const http::ProfileCosts& delta = *profile.Deltas;
    printProfileComparisonDimension("Wall Time", env.GetTime("wt"), delta.GetTimeForComparison("wt"),
                                    profile.GetChangeAsPercent("wt"));
    printProfileComparisonDimension("CPU  Time", env.GetTime("cpu"), delta.GetTimeForComparison("cpu"),
                                    profile.GetChangeAsPercent("cpu"));
    printProfileComparisonDimension("I/O  Time", env.GetTime("io"), delta.GetTimeForComparison("io"),
                                    profile.GetChangeAsPercent("io"));
    printProfileComparisonDimension("Memory", env.GetMemory("pmu"), delta.GetMemoryForComparison("pmu"),
                                    profile.GetChangeAsPercent("pmu"));
  } else {
    printProfileDimension("Wall Time", env.GetTime("wt"), "");
    printProfileDimension("CPU Time", env.GetTime("cpu"), "");
    printProfileDimension("I/O Time", env.GetTime("io"), "");
    printProfileDimension("Memory", env.GetMemory("pmu"), "");
  }
  // Network time comes from the "io" dimension, followed by the "nw" memory and the "rq" request
  // count in columns of 8 and 7.
  http::ProfileCosts network = profile.Network();
  if (network.Len() > 0) {
    printProfileDimension("Network", network.GetTime("io"),
                          PadLeft(network.GetMemory("nw"), 8) + " " + PadLeft(network.GetCount("rq"), 7));
  } else {
    printProfileDimension("Network", "n/a", "");
  }
  http::ProfileCosts sql = profile.DbQueries();
  // Unlike the network line, the SQL line is left out entirely when there are no queries.
  if (sql.Len() > 0) printProfileDimension("SQL", sql.GetTime("io"), PadLeft(sql.GetCount("rq"), 8));
}

void Config::printProfileDimension(std::string_view label, std::string_view value, std::string_view extra) {
  std::ostream& out = app::OutputWriter();
  // Label left-aligned in 9 columns, value right-aligned in 9. `extra` follows the value with no
  // separator, so callers pad it themselves.
  out << Paint(out, Colour::kBlue, PadRight(label, 9)) << " " << PadLeft(value, 9) << extra << "\n";
  out.flush();
}

void Config::printProfileComparisonDimension(std::string_view label, std::string_view value,
                                             std::string_view delta, std::string_view percent) {
  std::ostream& out = app::OutputWriter();
  // A rise ("+") is red and a fall ("-") green; anything else, such as an empty percentage, is
  // uncoloured.
  Colour colour = percent.starts_with("+") ? Colour::kRed : percent.starts_with("-") ? Colour::kGreen : Colour::kNone;
  out << Paint(out, Colour::kBlue, PadRight(label, 9)) << " " << PadLeft(value, 9)
      << Paint(out, colour, PadLeft(delta, 8) + " " + PadLeft(percent, 7)) << "\n";
  out.flush();
}

}  // namespace moonquill::agent::cli
