// VideoController against scriptable doubles of the parser, the decoders and
// the sink (tests/doubles). Time comes from the host's manual clock or from
// the sink double's reported position; no test sleeps.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller_test_support.h"

namespace {

using namespace controllertest;

// ---------------------------------------------------------------------------
// The state table: every row, from state, condition, to state, actions.

struct Counts {
  // Snapshot fills this from a braced list by position, so the order pauses, resumes, starts,
  // seeks is part of its contract. The defaults of zero stand for a playback without a sink or
  // without a parser.
  int pauses = 0, resumes = 0, starts = 0;
  size_t seeks = 0;
};

// Taken after a row has reached its starting state and before its condition runs, so that checks
// can be written as a difference. Reaching the state may already have paused or resumed the sink,
// and those calls must not be charged to the transition.
Counts Snapshot(Playback& p) {
  Counts c;
  // There is no sink in the video-only setups, so the sink counts then stay at zero.
  if (p.Sink()) c = {p.Sink()->Pauses(), p.Sink()->Resumes(), p.Sink()->Starts(), 0};
  // Rows that start from UNINITIALIZED take their snapshot before Construct, when the parser
  // double may not exist yet. The pointer is tested first because p.Parser() returns something to
  // call methods on.
  if (Doubles::Get().parser) c.seeks = p.Parser().Seeks().size();
  return c;
}

// One row of the table. The loop in StateTable_EveryRowMovesAndActsAsDrawn builds a Playback from
// the options, brings it to `from`, runs the condition, then compares state and log before it runs
// the actions.
struct Transition {
  const char* name;
  PlaybackOptions options;
  State from;
  std::function<void(Playback&)> condition;  // sets it up and makes the call that meets it
  State to;
  // The exact lines the condition may log. The log is emptied after `from` is reached, so lines
  // written on the way there do not count, and an empty list demands silence.
  std::vector<std::string> log;
  // May be nullptr where state and log say enough. It runs after both have been compared, so it is
  // free to drive the playback on into further states.
  std::function<void(Playback&, const Counts& before)> actions;
};

// Restocks the decoded side, PCM and pictures. Rows that decide for themselves how much encoded
// audio there is use it instead of FillQueues, which would meet that condition for them.
void Refill(Playback& p) {
  p.FillPcm();
  p.FillPictures();
}

// After a seek: buffering again ends in PLAYING with every pause matched.
void ExpectSeekBuffersAndResumes(Playback& p, const Counts& before, MediaTime target) {
  // Comparing with a list of one element also proves that reaching the starting state made no
  // parser seek of its own; the next line checks the same against the snapshot.
  EXPECT_EQ(std::vector<MediaTime>{target}, p.Parser().Seeks());
  EXPECT_EQ(before.seeks + 1, p.Parser().Seeks().size());
  EXPECT_EQ(0u, p.Pictures()->Count()) << "decoded queues flushed";
  EXPECT_EQ(0u, p.Pcm()->Count());
  EXPECT_EQ(target, p.Controller().GetMediaTime());
  // The depth is pauses minus resumes still outstanding. It must be exactly 1 whichever state the
  // seek came from: 0 would let output run while buffering, and 2 would leave the sink paused
  // after the single resume on entering PLAYING.
  EXPECT_EQ(1, p.Sink()->PauseDepth()) << "output paused while buffering";
  vell::AdvanceManualClockNs(Ms(120));
  // Read before the queues are filled, so the difference covers the one Update that ends the
  // buffering. A row may have recorded an initial buffering earlier, on its way to PLAYING, so an
  // absolute count would not do.
  uint64_t adds = StatAdds(kInitial);
  p.FillQueues();
  // A failed ASSERT returns from this helper and not from the test; the remaining rows still run.
  ASSERT_EQ(PLAYING, p.Update());
  EXPECT_EQ(adds + 1, StatAdds(kInitial));
  EXPECT_EQ(0, p.Sink()->PauseDepth()) << "the resume on entering PLAYING matches every pause";
}

// The seek cases: a seek to 7 s, then the buffering after it; `newPauses` is
// how many pauses of the sink the seek adds (none where one already covers it).
void SeekTo7s(Playback& p) { p.Controller().Seek(7 * kSecond); }
// Builds the actions of a seek row. The number is captured by value because the lambda lives on in
// the table long after this call has returned. The pause count is compared first, before the
// helper plays on.
std::function<void(Playback&, const Counts&)> SeekBuffersAndResumes(int newPauses) {
  return [newPauses](Playback& p, const Counts& before) {
    EXPECT_EQ(before.pauses + newPauses, p.Sink()->Pauses());
    ExpectSeekBuffersAndResumes(p, before, 7 * kSecond);
  };
}

// The step of every "metadata ready" row.
void BecomeReadyAndUpdate(Playback& p) {
  p.BecomeReady();
  p.Update();
}

// Built once, on the first call, and shared as const. The lambdas keep no changing state, so
// whatever a row needs has to come from the Playback it is given or from the doubles.
const std::vector<Transition>& StateTable() {
  static const std::vector<Transition> rows = {
      {"construction with a sink: one pause, audio and video asked for", Unconstructed(WithSink()),
       UNINITIALIZED, [](Playback& p) { p.Construct(); }, PARSING_METADATA, {},
       [](Playback& p, const Counts&) {
         EXPECT_EQ(1, p.Sink()->Pauses());
         EXPECT_EQ(0, p.Sink()->Resumes());
         EXPECT_EQ(1, Doubles::Get().parserCalls);
         EXPECT_EQ(kTrackMaskAudio | kTrackMaskVideo, Doubles::Get().trackMask);
         EXPECT_EQ(1, Doubles::Get().audioTrackIndex);
         EXPECT_FALSE(Doubles::Get().looped);
         // Decoders need the parser's metadata, so construction must not ask for any yet.
         EXPECT_EQ(0, Doubles::Get().videoDecoderCalls);
       }},
      {"construction without a sink: video only", Unconstructed([] {
         PlaybackOptions o = WithoutSink();
         o.looped = true;
         return o;
       }()),
       UNINITIALIZED, [](Playback& p) { p.Construct(); }, PARSING_METADATA, {},
       [](Playback&, const Counts&) {
         EXPECT_EQ(kTrackMaskVideo, Doubles::Get().trackMask);
         EXPECT_TRUE(Doubles::Get().looped);
       }},
      {"metadata not ready yet: keeps waiting", WithSink(), PARSING_METADATA,
       [](Playback& p) { p.Update(); }, PARSING_METADATA, {},
       [](Playback&, const Counts&) { EXPECT_EQ(0, Doubles::Get().videoDecoderCalls); }},
      {"parser error: done, no decoders", WithSink(), PARSING_METADATA,
       [](Playback& p) {
         // The error is picked up by the Update that follows; setting it on the double does not
         // move the controller by itself.
         p.Parser().SetError(ParserErrorInvalidStream);
         p.Update();
       },
       DONE, {},
       [](Playback& p, const Counts&) {
         // Both are call counts, so a sum of 0 means neither decoder was asked for.
         EXPECT_EQ(0, Doubles::Get().videoDecoderCalls + Doubles::Get().audioDecoderCalls);
         EXPECT_EQ(ParserErrorInvalidStream, p.Controller().GetErrors().parserError);
       }},
      {"metadata ready: decoders made from the parser's records and queues, timer started", WithSink(),
       PARSING_METADATA,
       BecomeReadyAndUpdate,
       INITIAL_BUFFERING, {},
       [](Playback& p, const Counts&) {
         Doubles& d = Doubles::Get();
         // Addresses are compared, not contents: the decoders must work on the parser's own
         // records and queues. A copy with equal values would fail here.
         EXPECT_EQ(&p.Parser().GetVideoMetadata(), d.videoDecoderMetadata);
         EXPECT_EQ(p.Parser().VideoQueue(), d.videoDecoderInput);
         EXPECT_EQ(&p.Parser().GetAudioMetadata(), d.audioDecoderMetadata);
         EXPECT_EQ(p.Parser().AudioQueue(), d.audioDecoderInput);
         // The pause taken at construction is still the one that holds the output; entering
         // INITIAL_BUFFERING adds none.
         EXPECT_EQ(1, p.Sink()->PauseDepth());
         // Shows that the timer runs from the entry into INITIAL_BUFFERING: the clock moves 250
         // ms, the filled queues let the next Update leave the state, and the statistic must read
         // 250.
         vell::AdvanceManualClockNs(Ms(250));
         p.FillQueues();
         p.Update();
         EXPECT_EQ(250, StatMs(kInitial));
       }},
      {"metadata ready, no audio track: the sink is set aside with no pause held", WithoutAudioTrack(),
       PARSING_METADATA,
       BecomeReadyAndUpdate,
       INITIAL_BUFFERING, {},
       [](Playback& p, const Counts&) {
         // With no audio track a decoder is not even requested. The next row differs in this
         // count: there the track exists, so the request is made once and fails.
         EXPECT_EQ(0, Doubles::Get().audioDecoderCalls);
         // One pause from construction and one resume when the sink is set aside, which leaves no
         // pause outstanding.
         EXPECT_EQ(1, p.Sink()->Pauses());
         EXPECT_EQ(1, p.Sink()->Resumes());
       }},
      {"metadata ready, no decoder for the audio: set aside as without audio", WithoutAudioDecoder(),
       PARSING_METADATA,
       BecomeReadyAndUpdate,
       INITIAL_BUFFERING,
       {"VideoController: audio track (no CodecID): audio codec is not supported; the video plays on "
        "without sound"},
       [](Playback& p, const Counts&) {
         EXPECT_EQ(1, Doubles::Get().audioDecoderCalls);
         EXPECT_EQ(0, p.Sink()->PauseDepth());
       }},
      {"29 PCM frames: keeps buffering", WithSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         // Everything is filled first and one PCM frame is then taken away, so that the PCM count
         // is the one condition not met. The pictures row below works the same way.
         p.FillQueues();
         p.Audio()->Output().PopFront(1);
         p.Update();
       },
       INITIAL_BUFFERING, {}, nullptr},
      {"4 pictures: keeps buffering", WithSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         p.FillQueues();
         p.Video()->Output().PopFront(1);
         p.Update();
       },
       INITIAL_BUFFERING, {}, nullptr},
      {"encoded audio short of 30 s: keeps buffering", WithSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         // The decoded queues are full, so the encoded audio alone decides. Its two entries lie at
         // 0 and at 30 s less one unit, a span just under the 30 s required.
         Refill(p);
         p.Parser().TryPushAudio(0);
         p.Parser().TryPushAudio(30 * kSecond - 1);
         p.Update();
       },
       INITIAL_BUFFERING, {}, nullptr},
      {"without audio, 29 encoded video frames: keeps buffering", WithoutSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         // Without audio the measure is a number of encoded video frames, not a span of time.
         // Frames at 0, 40, ... 1120 ms make 29, and the pictures are already there, so this count
         // is what holds the state.
         p.FillPictures();
         for (int i = 0; i < 29; ++i) p.Parser().TryPushVideo(Ms(40) * i);
         p.Update();
       },
       INITIAL_BUFFERING, {}, nullptr},
      {"queues filled: statistic, sink started on the PCM queue, output resumed", WithSink(),
       INITIAL_BUFFERING,
       [](Playback& p) {
         p.FillQueues();
         p.Update();
       },
       PLAYING, {},
       [](Playback& p, const Counts& before) {
         // An absolute count works here because the loop resets the statistics before each row and
         // this Update is the first to finish a buffering.
         EXPECT_EQ(1u, StatAdds(kInitial));
         EXPECT_EQ(before.starts + 1, p.Sink()->Starts());
         EXPECT_EQ(&p.Parser().GetAudioMetadata(), p.Sink()->StartedMetadata());
         EXPECT_EQ(p.Pcm(), p.Sink()->StartedQueue());
         EXPECT_EQ(before.resumes + 1, p.Sink()->Resumes());
         EXPECT_EQ(0, p.Sink()->PauseDepth());
       }},
      {"end of the encoded audio counts as buffered", WithSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         // No encoded audio is pushed, so the 30 s rule could not be met. Ending the input must
         // satisfy it instead, or a short file, or the tail of a long one, would buffer forever.
         Refill(p);
         p.Parser().EndInput();
         p.Update();
       },
       PLAYING, {}, nullptr},
      {"queues filled without a sink: the stopwatch starts at 0 and runs", WithoutSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         p.FillQueues();
         p.Update();
       },
       PLAYING, {},
       [](Playback& p, const Counts&) {
         // Read once before the clock moves and once after: the first shows that time spent before
         // PLAYING is not counted, the second that the stopwatch is running.
         EXPECT_EQ(0u, p.Controller().GetMediaTime());
         vell::AdvanceManualClockNs(Ms(40));
         EXPECT_EQ(Ms(40), p.Controller().GetMediaTime());
       }},
      {"finished: done", WithSink(), PLAYING,
       [](Playback& p) {
         // With a sink, the end takes both: decoded queues that have ended and a sink that reports
         // it has finished playing what it was given.
         p.EndDecodedQueues();
         p.Sink()->SetFinished(true);
         p.Update();
       },
       DONE, {kLogFinished}, nullptr},
      {"PCM running low: buffering, output paused", WithSink(), PLAYING,
       [](Playback& p) {
         // Taking 21 PCM frames from a full queue is enough to count as low. The pictures stay
         // untouched, so PCM alone triggers the change.
         p.Audio()->Output().PopFront(21);
         p.Update();
       },
       BUFFERING, {kLogBuffering},
       [](Playback& p, const Counts& before) { EXPECT_EQ(before.pauses + 1, p.Sink()->Pauses()); }},
      {"pictures running low: buffering", WithSink(), PLAYING,
       [](Playback& p) {
         p.Video()->Output().PopFront(5);
         p.Update();
       },
       BUFFERING, {kLogBuffering}, nullptr},
      {"paused: PLAYING does nothing at all", WithSink(), PLAYING,
       [](Playback& p) {
         // The sink's position jumps to 10 s and 25 PCM frames go, more than the 21 that cause
         // BUFFERING above. While paused, neither may have an effect: the state stays, nothing is
         // logged and the 5 pictures remain.
         p.Controller().Pause();
         p.Sink()->SetMediaTime(10 * kSecond);
         p.Audio()->Output().PopFront(25);
         p.Update();
       },
       PLAYING, {}, [](Playback& p, const Counts&) { EXPECT_EQ(5u, p.Pictures()->Count()); }},
      {"still running low: keeps buffering", WithSink(), BUFFERING,
       [](Playback& p) {
         // Time alone does not end BUFFERING, however long it lasts; the queues have to fill.
         // FINISHING_BUFFERING is the opposite case and ends by the clock.
         vell::AdvanceManualClockNs(5 * kSecond);
         p.Update();
       },
       BUFFERING, {}, nullptr},
      {"no longer low: statistic, timer restarted, follow-up pause", WithSink(), BUFFERING,
       [](Playback& p) {
         // The clock moves before the refill, so these 300 ms belong to BUFFERING and must turn up
         // in its statistic.
         vell::AdvanceManualClockNs(Ms(300));
         Refill(p);
         p.Update();
       },
       FINISHING_BUFFERING, {kLogFollowUpPause},
       [](Playback& p, const Counts& before) {
         EXPECT_EQ(300, StatMs(kBuffering));
         // Full queues do not resume the sink yet; the pause is carried on through
         // FINISHING_BUFFERING.
         EXPECT_EQ(before.resumes, p.Sink()->Resumes());
         // Had the timer kept running from the start of BUFFERING, it would now stand at 300 +
         // 1999 = 2299 ms, past the 2 s limit, and this Update would enter PLAYING.
         vell::AdvanceManualClockNs(Ms(1999));
         EXPECT_EQ(FINISHING_BUFFERING, p.Update()) << "the timer restarted at the transition";
       }},
      {"follow-up pause under 2 s: keeps pausing", WithSink(), FINISHING_BUFFERING,
       [](Playback& p) {
         vell::AdvanceManualClockNs(Ms(1999));
         p.Update();
       },
       FINISHING_BUFFERING, {}, nullptr},
      {"follow-up pause of 2 s over: output resumed", WithSink(), FINISHING_BUFFERING,
       [](Playback& p) {
         // Exactly 2 s is enough, while the row above still waits at 1999 ms, so the limit itself
         // counts as over.
         vell::AdvanceManualClockNs(2 * kSecond);
         p.Update();
       },
       PLAYING, {kLogResuming},
       [](Playback& p, const Counts& before) {
         EXPECT_EQ(before.resumes + 1, p.Sink()->Resumes());
         EXPECT_EQ(0, p.Sink()->PauseDepth());
       }},
      {"seek while playing: paused, parser seeks, queues flushed", WithSink(), PLAYING,
       SeekTo7s, INITIAL_BUFFERING, {}, SeekBuffersAndResumes(1)},
      {"seek while buffering: takes over the buffering pause", WithSink(), BUFFERING,
       SeekTo7s, INITIAL_BUFFERING, {}, SeekBuffersAndResumes(0)},
      {"seek in the follow-up pause: takes over its pause", WithSink(), FINISHING_BUFFERING,
       SeekTo7s, INITIAL_BUFFERING, {},
       [](Playback& p, const Counts& before) { ExpectSeekBuffersAndResumes(p, before, 7 * kSecond); }},
      {"seek while parsing the headers: kept, carried out once they are read", WithSink(), PARSING_METADATA,
       SeekTo7s, PARSING_METADATA, {},
       [](Playback& p, const Counts& before) {
         EXPECT_TRUE(p.Parser().Seeks().empty()) << "no decoders yet to take the flush";
         // The target is reported at once, although the parser has not been asked to seek yet.
         EXPECT_EQ(7 * kSecond, p.Controller().GetMediaTime());
         // Once the metadata are ready, one Update makes the decoders and then carries out the
         // kept seek, which brings the parser's seek count from 0 to 1.
         p.BecomeReady();
         EXPECT_EQ(INITIAL_BUFFERING, p.Update());
         EXPECT_EQ(before.pauses, p.Sink()->Pauses()) << "the construction pause covers it";
         ExpectSeekBuffersAndResumes(p, before, 7 * kSecond);
       }},
      {"seek while initially buffering: replaces the position being buffered", WithSink(), INITIAL_BUFFERING,
       SeekTo7s, INITIAL_BUFFERING, {}, SeekBuffersAndResumes(0)},
      {"seek when done: plays again from the target", WithSink(), DONE,
       SeekTo7s, INITIAL_BUFFERING, {}, SeekBuffersAndResumes(1)},
      {"seek when the headers could not be read: ignored", WithSink(), PARSING_METADATA,
       [](Playback& p) {
         // This DONE comes from a parser error, with no decoders made. A DONE reached by playing
         // to the end does accept a seek, as an earlier row shows, so the two must be told apart.
         p.Parser().SetError(1);
         p.Update();
         p.Controller().Seek(7 * kSecond);
       },
       DONE, {}, [](Playback& p, const Counts&) {
         EXPECT_TRUE(p.Parser().Seeks().empty());
         EXPECT_EQ(0u, p.Controller().GetMediaTime());
       }},
      {"seek beyond the duration: done at the end with the last picture, output held", WithSink(), PLAYING,
       [](Playback& p) {
         // The duration is set after PLAYING was reached and still applies: the seek to 9 s is cut
         // to 4 s, for the parser as well as for the reported time.
         p.Parser().SetDuration(4 * kSecond);
         p.Controller().Seek(9 * kSecond);
       },
       INITIAL_BUFFERING, {}, [](Playback& p, const Counts& before) {
         EXPECT_EQ(std::vector<MediaTime>{4 * kSecond}, p.Parser().Seeks());
         EXPECT_EQ(4 * kSecond, p.Controller().GetMediaTime());
         // The old pictures were flushed and the one at the target is not decoded yet, so there is
         // nothing to show.
         EXPECT_EQ(nullptr, p.Controller().GetCurrentFrame());
         EXPECT_EQ(before.pauses + 1, p.Sink()->Pauses());
         EXPECT_EQ(INITIAL_BUFFERING, p.Update()) << "until the parser's last picture is decoded";
         p.FillQueues();
         // INITIAL_BUFFERING goes to DONE here without stopping in PLAYING, and so the output is
         // not resumed.
         EXPECT_EQ(DONE, p.Update());
         EXPECT_EQ(std::vector<std::string>{kLogFinished}, TakeLog());
         VideoFrame* last = p.Controller().GetCurrentFrame();
         ASSERT_NE(nullptr, last) << "the picture the parser delivered for the end is shown";
         // Neither elapsed time nor another Update may move the reading or replace the picture;
         // the pointer is compared to show it is the same frame.
         vell::AdvanceManualClockNs(5 * kSecond);
         EXPECT_EQ(DONE, p.Update());
         EXPECT_EQ(4 * kSecond, p.Controller().GetMediaTime()) << "one reading in DONE";
         EXPECT_EQ(last, p.Controller().GetCurrentFrame()) << "and it stays";
         EXPECT_EQ(before.pauses + 1, p.Sink()->Pauses());
         // A seek back plays again, under the pause the seek to the end holds.
         p.Parser().Seeks();
         // A seek out of DONE normally adds a pause. Here the one from the seek to the end is
         // still held, so a second would outlast the single resume and keep the output silent in
         // PLAYING.
         p.Controller().Seek(kSecond);
         EXPECT_EQ(before.pauses + 1, p.Sink()->Pauses());
         EXPECT_EQ(INITIAL_BUFFERING, p.GetState());
         p.FillQueues();
         EXPECT_EQ(PLAYING, p.Update());
         EXPECT_EQ(0, p.Sink()->PauseDepth());
       }},
      {"done is final", WithSink(), DONE, [](Playback& p) { p.Update(); }, DONE, {}, nullptr},
  };
  return rows;
}

// Every row gets its own Playback and a fresh set of statistics, so rows do not depend on their
// order. SCOPED_TRACE puts the row's name into each failure message.
TEST_F(VideoControllerTest, StateTable_EveryRowMovesAndActsAsDrawn) {
  for (const Transition& row : StateTable()) {
    SCOPED_TRACE(row.name);
    vell::ResetStatistics();
    Playback p(row.options);
    p.ReachState(row.from);
    // Drops what reaching the state has logged; it has to come before the condition, or those
    // lines would be compared with row.log.
    TakeLog();
    Counts before = Snapshot(p);
    row.condition(p);
    // Compared by name so that a failure prints readable states and not numbers.
    EXPECT_STREQ(StateName(row.to), StateName(p.GetState()));
    EXPECT_EQ(row.log, TakeLog());
    // A nullptr in the table becomes an empty std::function, and calling that would throw.
    if (row.actions) row.actions(p, before);
  }
}

TEST_F(VideoControllerTest, Update_NothingToPlayGoesFromHeadersToDoneInOneCall) {
  // The video track has no decoder and there is no sink: one Update passes
  // PARSING_METADATA and INITIAL_BUFFERING and finishes in the PLAYING step.
  Playback p(WithoutVideoDecoder(WithoutSink()));
  // The loop ends when the parser double refuses a frame, so the encoded video queue is as full as
  // it gets and cannot hold up INITIAL_BUFFERING.
  for (MediaTime t = 0; p.Parser().TryPushVideo(t);) t += Ms(40);  // 30 frames read ahead
  p.BecomeReady();
  EXPECT_EQ(DONE, p.Update());
  EXPECT_EQ((std::vector<std::string>{"VideoController: video track (no CodecID): video codec is not supported",
                                      kLogFinished}),
            TakeLog());
}

// A track the module cannot play is told once, in the log with its CodecID
// or the reason, and through GetErrors; only the video's own failure takes
// the pictures away, and audio that cannot play leaves the video on the
// stopwatch.
TEST_F(VideoControllerTest, Update_UnplayableTrackLoggedOnceAndReported) {
  // audioErrorAtStart goes into the double, to be met when the audio decoder starts; audioError
  // and videoError are what GetErrors must report afterwards. A null log means nothing may be
  // logged.
  struct Case {
    const char* name;
    PlaybackOptions options;
    int32_t audioErrorAtStart;
    int32_t audioError, videoError;
    const char* log;
  };
  const Case cases[] = {
      {"no decoder for the audio", WithoutAudioDecoder(), 0, AudioDecoderErrorUnsupported, 0,
       "VideoController: audio track A_AAC: audio codec is not supported; the video plays on without sound"},
      // The double's Vorbis metadata carry no headers.
      {"a Vorbis decoder that cannot start without its headers", WithSink(), AudioDecoderErrorUnsupported,
       AudioDecoderErrorUnsupported, 0,
       "VideoController: audio track A_AAC: no codec headers (CodecPrivate); the video plays on without "
       "sound"},
      {"no decoder for the audio, no sink: not read, not told", WithoutSink(), 0, 0, 0, nullptr},
      {"no decoder for the video", WithoutVideoDecoder(WithSink()), 0, 0, VideoDecoderErrorUnsupported,
       "VideoController: video track V_MPEG4/ISO/ASP: video codec is not supported"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The setup is passed to the Playback constructor, so codec names and the start error have to
    // be in place before then. The names return in the expected log lines.
    DoubleSetup setup;
    std::strcpy(setup.parser.audio.codecId, "A_AAC");
    std::strcpy(setup.parser.video.codecId, "V_MPEG4/ISO/ASP");
    setup.audioDecoderError = k.audioErrorAtStart;
    PlaybackOptions options = k.options;
    // Takes the audio decoder away in the case without a sink too. Silence then shows that a
    // missing decoder does not matter when audio is not read, not merely that one was found.
    if (!k.log) options.audioDecoder = false;
    Playback p(options, setup);
    TakeLog();
    p.BecomeReady();
    // Several Updates, because the message must appear once and not on each call.
    for (int i = 0; i < 4; ++i) p.Update();
    std::vector<std::string> expected;
    if (k.log) expected.push_back(k.log);
    EXPECT_EQ(expected, TakeLog());
    PlaybackErrors errors = p.Controller().GetErrors();
    EXPECT_EQ(0, errors.parserError);
    EXPECT_EQ(k.audioError, errors.audioDecoderError);
    EXPECT_EQ(k.videoError, errors.videoDecoderError);
    // The cases that expect an audio error have a sink, so p.Sink() may be used here without a
    // test.
    if (k.audioError) {
      EXPECT_EQ(0, p.Sink()->PauseDepth()) << "a sink no audio reaches is set aside";
    }
  }
}

TEST_F(VideoControllerTest, Seek_SecondWithinOneFrameOfTheFirstWins) {
  Playback p(WithoutSink());
  p.ReachState(PLAYING);
  p.Controller().Seek(3 * kSecond);
  EXPECT_EQ(INITIAL_BUFFERING, p.Update());
  p.Controller().Seek(Ms(500));  // the next frame, still buffering for 3 s
  // Both seeks go through to the parser, in order; the first is superseded, not held back or
  // merged.
  EXPECT_EQ((std::vector<MediaTime>{3 * kSecond, Ms(500)}), p.Parser().Seeks());
  EXPECT_EQ(Ms(500), p.Controller().GetMediaTime());
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  // The stopwatch must go on from the second target: 500 + 100 = 600 ms. Left over from the first
  // seek it would read 3100 ms.
  vell::AdvanceManualClockNs(Ms(100));
  EXPECT_EQ(Ms(600), p.Controller().GetMediaTime());
}

TEST_F(VideoControllerTest, Seek_TargetsOf2To63AndMoreNeverWrap) {
  struct Case {
    const char* name;
    MediaTime duration;
    MediaTime target;
    State state;
    MediaTime mediaTime;   // read right after the seek
    MediaTime parserSeek;  // what the parser is asked for
  };
  // The cap for targets when no duration is known. At 2^62 there is ample room below 2^63 for
  // playing time to be added, so the sum stays valid even where times are treated as signed.
  const MediaTime huge = MediaTime(1) << 62;
  const Case cases[] = {
      // At or past a known end: the last picture, then DONE at the end.
      {"2^63, duration known", 4 * kSecond, MediaTime(1) << 63, INITIAL_BUFFERING, 4 * kSecond, 4 * kSecond},
      {"2^64 - 1, duration known", 4 * kSecond, ~MediaTime(0), INITIAL_BUFFERING, 4 * kSecond, 4 * kSecond},
      {"just past the end", 4 * kSecond, 4 * kSecond + 1, INITIAL_BUFFERING, 4 * kSecond, 4 * kSecond},
      {"exactly the end", 4 * kSecond, 4 * kSecond, INITIAL_BUFFERING, 4 * kSecond, 4 * kSecond},
      {"2^63, no duration", 0, MediaTime(1) << 63, INITIAL_BUFFERING, huge, huge},
      {"2^64 - 1, no duration", 0, ~MediaTime(0), INITIAL_BUFFERING, huge, huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Playback p(WithoutSink());
    p.Parser().SetDuration(c.duration);
    p.ReachState(PLAYING);
    p.Controller().Seek(c.target);
    EXPECT_STREQ(StateName(c.state), StateName(p.GetState()));
    EXPECT_EQ(c.mediaTime, p.Controller().GetMediaTime());
    EXPECT_EQ(std::vector<MediaTime>{c.parserSeek}, p.Parser().Seeks());
    p.FillQueues();
    p.Update();
    // A duration of 0 means it is not known. There is then no end to finish at, so DONE is
    // demanded of the other cases only.
    if (c.duration != 0) {
      EXPECT_STREQ("DONE", StateName(p.GetState()));
    }
    vell::AdvanceManualClockNs(kSecond);
    // At least, not equal: a playback in DONE stays at the end, while one still playing may have
    // advanced by the second. A sum that wrapped would come out smaller than the target.
    EXPECT_GE(p.Controller().GetMediaTime(), c.mediaTime) << "read back without wrapping";
    TakeLog();
  }
}

// A seek to the end waits for the last picture; a seek back meanwhile wins
// and plays from there.
TEST_F(VideoControllerTest, Seek_BackWhileASeekToTheEndWaitsPlaysFromThere) {
  Playback p(WithoutSink());
  p.Parser().SetDuration(4 * kSecond);
  p.ReachState(PLAYING);
  p.Controller().Seek(9 * kSecond);
  // The seek was cut to the end at 4 s, and with the queues flushed its picture is still awaited.
  ASSERT_EQ(INITIAL_BUFFERING, p.Update());
  p.Controller().Seek(kSecond);
  p.FillQueues();
  // The same filled queues would have led to DONE for the seek to the end, so PLAYING shows that
  // the later seek has cancelled that wait.
  EXPECT_EQ(PLAYING, p.Update());
  EXPECT_EQ(kSecond, p.Controller().GetMediaTime());
  TakeLog();
}

TEST_F(VideoControllerTest, Done_MediaTimeStandsWhereItEnded) {
  // Media time comes from the sink's position in one pass and from the stopwatch in the other;
  // both have to stop at the end.
  for (PlaybackOptions options : {WithSink(), WithoutSink()}) {
    SCOPED_TRACE(options.sink ? "sink" : "no sink");
    Playback p(options);
    p.ReachState(PLAYING);
    vell::AdvanceManualClockNs(Ms(300));
    if (p.Sink()) p.Sink()->SetMediaTime(Ms(300));
    p.EndDecodedQueues();
    if (p.Sink()) p.Sink()->SetFinished(true);
    ASSERT_EQ(DONE, p.Update());
    MediaTime end = p.Controller().GetMediaTime();
    // Both time sources move on, the clock by 5 s and the sink from 300 to 900 ms, so a reading
    // still taken from either would differ from `end`.
    vell::AdvanceManualClockNs(5 * kSecond);
    if (p.Sink()) p.Sink()->SetMediaTime(Ms(900));
    p.Update();
    EXPECT_EQ(end, p.Controller().GetMediaTime());
    TakeLog();
  }
}

}  // namespace
