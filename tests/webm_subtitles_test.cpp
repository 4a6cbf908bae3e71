// Subtitle tracks in the parser: how a block becomes a cue for each of the
// three formats, which bytes count as cue text, and the tracks and cues the
// parser keeps from ffmpeg's WebM (D_WEBVTT) and mkvmerge's Matroska
// (S_TEXT/WEBVTT with its settings in BlockAdditional, S_TEXT/UTF8).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vell/log.h"
#include "videoplayer/core/factories.h"

#include "tests/webm_test_support.h"
#include "videoplayer/webm/webm_subtitles.h"

namespace {

using webmtest::ParserUnderTest;

// An absent part may have a null pointer, which std::string must not be given, so the empty
// literal stands in for it. The size is used rather than a terminator, so a NUL inside a part
// would still show up in the comparison.
std::string Str(const SubtitleText& part) { return std::string(part.data ? part.data : "", part.size); }

// One row of the table below. The expected parts are compared only when ok is true; a refused row
// leaves them empty.
struct SplitCase {
  const char* name;
  int codec;
  // A std::string rather than a C string, so that a row can carry a NUL byte in its block.
  std::string block;
  std::string additional;  // "" for none
  bool ok;
  const char* identifier;
  const char* settings;
  const char* text;
};

// gtest finds this by argument-dependent lookup and prints the row's name in a failure instead of
// the raw bytes of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitBlock : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitBlock, PartsAsWritten) {
  const SplitCase& c = GetParam();
  SubtitleBlockParts parts;
  const char* why = nullptr;
  const auto* data = reinterpret_cast<const uint8_t*>(c.block.data());
  const auto* extra = reinterpret_cast<const uint8_t*>(c.additional.data());
  // An empty additional is passed as a null pointer, so "" in the table means that the block has
  // no BlockAdditional at all. ASSERT stops here on a wrong result, because the parts mean nothing
  // then.
  ASSERT_EQ(SplitSubtitleBlock(c.codec, data, c.block.size(), c.additional.empty() ? nullptr : extra,
                               c.additional.size(), &parts, &why),
            c.ok);
  // A refusal must also give its reason: why starts as null, so a non-null value proves that the
  // call set it.
  if (!c.ok) {
    EXPECT_NE(why, nullptr);
    return;
  }
  EXPECT_EQ(Str(parts.identifier), c.identifier);
  EXPECT_EQ(Str(parts.settings), c.settings);
  EXPECT_EQ(Str(parts.text), c.text);
}

// In the WebM form the first two line feeds end the identifier and the settings, and later ones
// belong to the text: "\n\nTwo\nlines" gives two empty parts and "Two\nlines". In the Matroska
// form the block is all text, and the additional data holds settings first, then identifier;
// whatever follows those two lines, such as "NOTE x", is dropped. NulInText passes its length, 5,
// because the literal alone would end at the NUL.
const SplitCase kSplitCases[] = {
    {"WebmAllThree", WDM_CODEC_WEBVTT_WEBM, "intro\nalign:start\n<i>One</i>", "", true, "intro",
     "align:start", "<i>One</i>"},
    {"WebmEmptyHeaderLines", WDM_CODEC_WEBVTT_WEBM, "\n\nTwo\nlines", "", true, "", "", "Two\nlines"},
    {"WebmOneLineOnly", WDM_CODEC_WEBVTT_WEBM, "id\ntext without settings line", "", false, "", "", ""},
    {"WebmNoLines", WDM_CODEC_WEBVTT_WEBM, "just text", "", false, "", "", ""},
    {"MatroskaSettingsAndId", WDM_CODEC_WEBVTT, "One", "align:start line:10%\nintro\n", true, "intro",
     "align:start line:10%", "One"},
    {"MatroskaSettingsWithComment", WDM_CODEC_WEBVTT, "One", "position:20%\n\nNOTE x\n", true, "",
     "position:20%", "One"},
    {"MatroskaSettingsNoFeed", WDM_CODEC_WEBVTT, "One", "line:0", true, "", "line:0", "One"},
    {"MatroskaNoAdditional", WDM_CODEC_WEBVTT, "<b>x</b> &amp; y", "", true, "", "", "<b>x</b> &amp; y"},
    {"PlainText", WDM_CODEC_TEXT_UTF8, "plain\ntext", "", true, "", "", "plain\ntext"},
    {"NotUtf8", WDM_CODEC_TEXT_UTF8, "bad \xff byte", "", false, "", "", ""},
    {"NotUtf8Settings", WDM_CODEC_WEBVTT, "ok", "\xc3\n", false, "", "", ""},
    {"NulInText", WDM_CODEC_WEBVTT_WEBM, std::string("\n\na\0b", 5), "", false, "", "", ""},
    {"VideoCodec", WDM_CODEC_VP8, "x", "", false, "", "", ""},
};

// The row's name becomes the end of the test's name, so names must be unique and hold only
// characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Formats, SplitBlock, testing::ValuesIn(kSplitCases),
                         [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(CueText, Utf8FormsAcceptedAndRefused) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The refused forms sit just outside the rules: c0 af would decode to 0x2F, which fits in one
  // byte, ed a0 80 to U+D800, and f4 90 80 80 to 0x110000. "ais" is a separate literal because a
  // hex escape takes in every hex digit after it, and 'a' is one.
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"Fran\xc3\xa7" "ais", true},          // U+00E7
      {"\xe2\x82\xac", true},                // U+20AC
      {"\xf0\x9f\x98\x80", true},            // U+1F600
      {"\xc0\xaf", false},                   // overlong '/'
      {"\xe0\x80\xaf", false},               // overlong, three bytes
      {"\xed\xa0\x80", false},               // a surrogate
      {"\xf4\x90\x80\x80", false},           // past U+10FFFF
      {"\xe2\x82", false},                   // cut short
      {"\x80", false},                       // a lone continuation byte
      {"\xf8\x88\x80\x80\x80", false},       // five bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCueText(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.ok)
        << testing::PrintToString(c.bytes);
  }
}

// A copy of a cue that owns its strings, so it stays valid after the store's cue is freed and can
// be compared by value.
struct KeptCue {
  MediaTime start, end;
  std::string identifier, settings, text;
  bool operator==(const KeptCue& o) const {
    return start == o.start && end == o.end && identifier == o.identifier && settings == o.settings &&
           text == o.text;
  }
};

void PrintTo(const KeptCue& c, std::ostream* os) {
  *os << c.start << ".." << c.end << " [" << c.identifier << "|" << c.settings << "|" << c.text << "]";
}

std::vector<KeptCue> CuesAt(const SubtitleStore& store, uint32_t track, MediaTime time) {
  TrackableContainer<SubtitleCue*> found{"test"};
  // The call must succeed even when no cue covers the time or the track does not exist; both give
  // an empty list, as the tests below expect.
  EXPECT_TRUE(store.CuesAt(track, time, found));
  std::vector<KeptCue> cues;
  for (SubtitleCue* cue : found) {
    cues.push_back({cue->start, cue->end, std::string(cue->Identifier(), cue->identifierSize),
                    std::string(cue->Settings(), cue->settingsSize), std::string(cue->Text(), cue->textSize)});
    // Each cue handed out has to be given back. This comes after the copy above, which reads the
    // cue's strings.
    SubtitleStore::FreeCue(cue);
  }
  return cues;
}

constexpr MediaTime kMs = kNanosecondsPerMillisecond;

// Reads the whole file (the video queue drained as it fills) and returns the
// parser's store.
const SubtitleStore& ReadAll(ParserUnderTest& parser) {
  EXPECT_TRUE(parser.WaitForMetadata());
  // Draining to the end of the queue is what makes the parser read the whole file; the frames
  // themselves are not needed.
  webmtest::Drain(parser->GetVideoQueue());
  EXPECT_NE(parser->GetSubtitles(), nullptr);
  // The reference points to the parser's own store, so the parser must outlive it.
  return *parser->GetSubtitles();
}

TEST(ParserSubtitles, WebmTracksAndCuesAsFfmpegWroteThem) {
  // Declared before the parser so that it is destroyed after it; the other way round, the parser's
  // own blocks would count as leaks.
  webmtest::NoLeaks noLeaks;
  // The mask asks for video alone, yet the subtitle tracks are still kept.
  ParserUnderTest parser("subtitles.webm", kTrackMaskVideo);
  const SubtitleStore& store = ReadAll(parser);
  ASSERT_EQ(store.TrackCount(), 2u);
  EXPECT_STREQ(store.Track(0).codecId, "D_WEBVTT/SUBTITLES");
  EXPECT_STREQ(store.Track(0).language, "eng");
  EXPECT_STREQ(store.Track(0).name, "English");
  EXPECT_EQ(store.Track(0).format, SubtitleFormatWebVtt);
  EXPECT_STREQ(store.Track(1).language, "fre");
  EXPECT_STREQ(store.Track(1).name, "Fran\xc3\xa7" "ais");
  EXPECT_EQ(store.CueCount(), 8u);
  // The pair of checks at 499 and 500 ms pins the start as inclusive.
  EXPECT_EQ(CuesAt(store, 0, 499 * kMs), std::vector<KeptCue>{});
  EXPECT_EQ(CuesAt(store, 0, 500 * kMs),
            (std::vector<KeptCue>{{500 * kMs, 1500 * kMs, "intro", "align:start line:10%", "<i>One</i>"}}));
  EXPECT_EQ(CuesAt(store, 0, 1500 * kMs), std::vector<KeptCue>{}) << "the end is exclusive";
  // The entity stays as written: the parser passes the cue's markup on without decoding it.
  EXPECT_EQ(CuesAt(store, 1, 2000 * kMs),
            (std::vector<KeptCue>{{1800 * kMs, 2600 * kMs, "", "", "Deux &amp; deux"}}));
  EXPECT_EQ(CuesAt(store, 0, 4000 * kMs),
            (std::vector<KeptCue>{{3000 * kMs, 4200 * kMs, "", "position:20%", "Three\n<b>lines</b>"}}));
  EXPECT_EQ(CuesAt(store, 2, 4000 * kMs), std::vector<KeptCue>{}) << "no such track";
}

// mkvmerge's Matroska with its DocType renamed: the WebVTT cue's settings and
// identifier come from BlockAdditional, the plain text's from nowhere.
TEST(ParserSubtitles, MatroskaWebVttAndPlainText) {
  webmtest::NoLeaks noLeaks;
  ParserUnderTest parser("subtitles_mkv.webm", kTrackMaskVideo);
  const SubtitleStore& store = ReadAll(parser);
  ASSERT_EQ(store.TrackCount(), 2u);
  EXPECT_STREQ(store.Track(0).codecId, "S_TEXT/WEBVTT");
  EXPECT_STREQ(store.Track(0).language, "eng") << "absent: the format's default";
  EXPECT_STREQ(store.Track(1).codecId, "S_TEXT/UTF8");
  EXPECT_EQ(store.Track(1).format, SubtitleFormatText);
  EXPECT_STREQ(store.Track(1).language, "ger");
  EXPECT_STREQ(store.Track(1).name, "Plain");
  // The same cue as in the WebM fixture, so both ways of storing settings and identifier must end
  // in equal results.
  EXPECT_EQ(CuesAt(store, 0, 1000 * kMs),
            (std::vector<KeptCue>{{500 * kMs, 1500 * kMs, "intro", "align:start line:10%", "<i>One</i>"}}));
  EXPECT_EQ(CuesAt(store, 0, 3100 * kMs),
            (std::vector<KeptCue>{{3000 * kMs, 4200 * kMs, "", "position:20%", "Three\n<b>lines</b>"}}));
  EXPECT_EQ(CuesAt(store, 1, 3200 * kMs), (std::vector<KeptCue>{{3000 * kMs, 3500 * kMs, "", "", "plain two"}}));
}

// A seek back reads the cues again; they are kept once.
TEST(ParserSubtitles, CuesReadAgainAfterASeekAreKeptOnce) {
  ParserUnderTest parser("subtitles.webm", kTrackMaskVideo);
  const SubtitleStore& store = ReadAll(parser);
  // Counted after a full first pass, so the second pass can only add duplicates.
  const size_t kept = store.CueCount();
  parser->Seek(0);
  webmtest::Drain(parser->GetVideoQueue());
  EXPECT_EQ(store.CueCount(), kept);
}

// Loop mode keeps the cues by their time in the file, read once.
TEST(ParserSubtitles, LoopModeKeepsTheCues) {
  ParserUnderTest parser("subtitles.webm", kTrackMaskVideo, 0, true);
  ASSERT_TRUE(parser.WaitForMetadata());
  // A looping parser starts the file over, so the limit ends the drain: 3 * 150 + 10 = 460 pops,
  // with 150 pictures to a pass.
  webmtest::Drain(parser->GetVideoQueue(), 3 * 150 + 10);  // three passes
  EXPECT_EQ(parser->GetSubtitles()->CueCount(), 8u);
  // One cue and not three: later passes do not add copies, nor shift the cue's time.
  EXPECT_EQ(CuesAt(*parser->GetSubtitles(), 0, 5000 * kMs).size(), 1u);
}

// One byte of a cue made invalid: that cue is skipped with one log line, the
// others are kept, and the pictures all arrive.
TEST(ParserSubtitles, MalformedCueSkippedWithOneLogLine) {
  std::vector<uint8_t> bytes = LoadFixture("subtitles.webm");
  const std::string needle = "Two &amp; two";
  auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  ASSERT_NE(at, bytes.end());
  // Overwrites the space after "Two" with 0xFF, a byte that never occurs in UTF-8. The length
  // stays the same, so the sizes in the container around it still hold.
  at[3] = 0xFF;
  // Capture starts before the parser exists, so that no line it logs while reading is missed.
  vell::StartLogCapture();
  vell::SetLogEcho(false);
  ParserUnderTest parser(bytes, kTrackMaskVideo);
  ASSERT_TRUE(parser.WaitForMetadata());
  // Draining to the end also ensures that the bad cue has been read before the log is taken.
  EXPECT_EQ(webmtest::Drain(parser->GetVideoQueue()).size(), 150u);
  EXPECT_EQ(parser->GetSubtitles()->CueCount(), 7u);
  size_t told = 0;
  const std::vector<vell::LogLine> lines = vell::TakeLogLines();
  vell::StopLogCapture();
  vell::SetLogEcho(true);
  for (const auto& line : lines) {
    // Matching lines are counted, not just looked for, so a message repeated for the same cue
    // fails the test.
    if (line.text.find("subtitle cue at 1800 ms is skipped: it is not UTF-8") != std::string::npos) ++told;
  }
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(parser->GetError(), ParserErrorNone);
}

// A view of the caller's string without its terminator; the string must live until the call that
// uses it returns.
SubtitleText Text(const char* text) { return {text, std::strlen(text)}; }

// Full: the cue farthest in time from the one added goes, so a seek back
// keeps what it reads again and loses the far end.
TEST(SubtitleStore, BoundedAroundTheNewestCue) {
  webmtest::NoLeaks noLeaks;
  SubtitleStore store;
  const size_t extra = 100;
  // Cues of 1 ms laid end to end from 10 ms on, so a given time falls in one at most, and the time
  // before 10 ms stays free for the cue added later.
  for (size_t i = 0; i < SubtitleStore::kMaxCues + extra; ++i) {
    store.AddCue(0, (i + 10) * kMs, (i + 11) * kMs, Text(""), Text(""), Text("x"));
  }
  EXPECT_EQ(store.CueCount(), SubtitleStore::kMaxCues);
  EXPECT_TRUE(CuesAt(store, 0, 10 * kMs).empty()) << "the earliest went";
  // With 100 cues too many, those starting at 10 to 109 ms are gone and the one at 110 ms is the
  // earliest left.
  EXPECT_EQ(CuesAt(store, 0, (10 + extra) * kMs).size(), 1u);
  // Added to a full store at time 0, so the farthest cue is now the last one of the loop.
  store.AddCue(0, 0, kMs, Text(""), Text(""), Text("back"));
  EXPECT_EQ(store.CueCount(), SubtitleStore::kMaxCues);
  EXPECT_EQ(CuesAt(store, 0, 0).size(), 1u);
  EXPECT_TRUE(CuesAt(store, 0, (10 + SubtitleStore::kMaxCues + extra - 1) * kMs).empty()) << "the latest went";
  const std::string big(SubtitleStore::kMaxCueBytes + 1, 'x');
  EXPECT_EQ(store.AddCue(0, 0, kMs, Text(""), Text(""), Text(big.c_str())), SubtitleStore::AddResult::kTooLarge);
}

// Overlapping cues come in order of start, those starting together in the
// order added; a long cue is found far past its start.
TEST(SubtitleStore, OverlapsInOrderAndLongCuesFound) {
  SubtitleStore store;
  store.AddCue(0, 0, 100000 * kMs, Text(""), Text(""), Text("long"));
  // Starts every second from 1 s to 59 s, each lasting 500 ms; the one at 50000 ms covers the time
  // asked for below.
  for (MediaTime t = 1000; t < 60000; t += 1000) store.AddCue(0, t * kMs, (t + 500) * kMs, Text(""), Text(""), Text("short"));
  store.AddCue(0, 50000 * kMs, 50100 * kMs, Text(""), Text(""), Text("second"));
  // Same times on another track: it must not appear in the answer for track 0.
  store.AddCue(1, 50000 * kMs, 50100 * kMs, Text(""), Text(""), Text("other track"));
  // 50050 ms lies in the long cue, in the short one that began at 50000 ms and in "second". The
  // last two start together, so the order of adding decides.
  std::vector<KeptCue> at = CuesAt(store, 0, 50050 * kMs);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[0].text, "long");
  EXPECT_EQ(at[1].text, "short");
  EXPECT_EQ(at[2].text, "second");
  EXPECT_EQ(store.AddCue(0, 50000 * kMs, 50100 * kMs, Text(""), Text(""), Text("second")),
            SubtitleStore::AddResult::kAlreadyKept);
}

}  // namespace
