// VideoPlayer's script surface: its records, method functions and attribute
// accessors. Each method function casts self, checks the argument count,
// converts the arguments in order (stopping at the first that fails) and
// only then calls the player, so a call that raises changes nothing.
#include <Python.h>

#include <cstring>
#include <type_traits>

#include "videoplayer/player/module_classes.h"
#include "videoplayer/player/script_class.h"
#include "videoplayer/player/video_player.h"

namespace {

// Sets dict[key] to `number`, a new reference (null when its conversion
// failed), and releases it; false, with the Python error set, on either failure.
bool SetNumberItem(PyObject* dict, const char* key, PyObject* number) {
  // The && matters: PyDict_SetItemString must not be given a null value, so a number whose
  // conversion failed skips the insertion and leaves the conversion's own Python error in place.
  const bool ok = number && PyDict_SetItemString(dict, key, number) == 0;
  // PyDict_SetItemString takes a reference of its own instead of stealing the caller's. A fresh
  // number therefore holds two references after a successful insertion, and this drops it back to
  // the dict's one. The X form accepts the null of a failed conversion.
  Py_XDECREF(number);
  return ok;
}

// Handed to VellExtractArgumentImpl as its last argument. It is a type and not a run-time flag, so
// what the callee does with it can be settled at compile time.
constexpr std::false_type kChecked{};

// Expects errors that hold one, so callers test HasError() first. The message is copied into a
// Python string, so `errors` may go out of scope afterwards. The null result lets a caller raise
// and leave in a single return statement.
PyObject* RaisePlaybackError(const PlaybackErrors& errors) {
  PyErr_SetString(VideoPlayerErrorType(), errors.GetMessage());
  return nullptr;
}

// Backs __init__. The locals start at the values that omitted arguments stand for (no sink, track
// 0, not looped, no matroska), and each optional one is overwritten only when the tuple is long
// enough to hold it.
PyObject* Init(PyObject* self, PyObject* args) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  // Five arguments at most, the last four optional, so one to five pass. The PyTuple_GET_ITEM
  // macros below check no bounds and rely on this test having come first.
  if (!player || !VellCheckArgumentCount(args, 5, 4)) return nullptr;
  Py_ssize_t given = PyTuple_GET_SIZE(args);
  IVellStream* stream = nullptr;
  IAudioSinkExposed* sink = nullptr;
  uint32_t audioTrack = 0;
  bool looped = false;
  bool acceptMatroska = false;
  if (!VellExtractInterface(PyTuple_GET_ITEM(args, 0), &stream, 0)) return nullptr;
  // The tests on `given` follow the tuple's positions: with (stream, sink) it is 2, so this line
  // converts the sink, the next three are skipped and the track stays 0. The last number in each
  // call is the same position, zero-based.
  if (given > 1 && !VellExtractInterface(PyTuple_GET_ITEM(args, 1), &sink, 1)) return nullptr;
  if (given > 2 && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 2), &audioTrack, 2, kChecked)) return nullptr;
  if (given > 3 && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 3), &looped, 3, kChecked)) return nullptr;
  if (given > 4 && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 4), &acceptMatroska, 4, kChecked)) return nullptr;
  // The first point at which the player is touched. Initialize's own result, not a fixed None, is
  // turned into what the script gets.
  return VellCallResultToPython(player->Initialize(stream, sink, audioTrack, looped, acceptMatroska));
}

// The methods without arguments that answer None.
template <void (VideoPlayer::*Operation)()>
PyObject* Command(PyObject* self, PyObject* args) {
  // The operation is a template argument because the method table stores plain function pointers
  // with no room for extra data: each instantiation is a separate function with its VideoPlayer
  // method built in. The operation returns void, so a failure inside it cannot be reported from
  // here; scripts ask validate for that.
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  (player->*Operation)();
  return ScriptNone();
}

// Shared by seek and seek_to_key_frame, which take the same single time and differ only in the
// player method instantiated. The time must convert completely before the player is asked to move.
template <void (VideoPlayer::*Operation)(MediaTime)>
PyObject* SeekMethod(PyObject* self, PyObject* args) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player || !VellCheckArgumentCount(args, 1, 0)) return nullptr;
  uint64_t time = 0;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), &time, 0, kChecked)) return nullptr;
  (player->*Operation)(time);
  return ScriptNone();
}

PyObject* GetVideoInfoMethod(PyObject* self, PyObject* args) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  VideoInfo info;
  // The errors are looked at before a dict exists, so this early return has nothing to release and
  // `info` is not read after a failed query.
  PlaybackErrors errors = player->GetVideoInfo(&info);
  if (errors.HasError()) return RaisePlaybackError(errors);
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  // Widening the values to int64_t lets one loop and one signed conversion serve all these fields,
  // whatever their types in VideoInfo. The keys are what scripts look up, so renaming one breaks
  // its readers.
  const std::pair<const char*, int64_t> entries[] = {
      {"width", info.width},           {"height", info.height},
      {"hasAlpha", info.hasAlpha},     {"videoCodec", info.videoCodec},
      {"audioCodec", info.audioCodec}, {"audioChannels", info.audioChannels},
      {"audioRate", info.audioRate},   {"colourMatrix", info.colourMatrix},
      {"colourRange", info.colourRange}, {"colourTransfer", info.colourTransfer},
      {"colourPrimaries", info.colourPrimaries}, {"bitDepth", info.bitDepth},
      {"frameDuration", info.frameDuration}};
  for (const auto& [key, value] : entries) {
    if (!SetNumberItem(dict, key, PyLong_FromLongLong(value))) {
      // Releasing the dict also releases the numbers already stored in it, so a failure halfway
      // leaks nothing and the script never sees a partly filled dict.
      Py_DECREF(dict);
      return nullptr;
    }
  }
  // Absent while unknown (no DefaultDuration, and the reader has not yet
  // read two pictures).
  if (info.frameDuration > 0 && !SetNumberItem(dict, "frameDuration", PyLong_FromLongLong(info.frameDuration))) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

PyObject* ValidateMethod(PyObject* self, PyObject* args) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  PlaybackErrors errors = player->Validate();
  // Turns errors the player has recorded into a Python exception at the moment the script asks,
  // since the playback commands themselves answer None whatever happens later.
  if (errors.HasError()) return RaisePlaybackError(errors);
  return ScriptNone();
}

PyObject* StateGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  // The state goes out as a plain int, so the numeric values of the state enum are part of what
  // scripts compare against; renumbering them changes the meaning of existing scripts.
  return player ? PyLong_FromLong(long(player->GetState())) : nullptr;
}

PyObject* IsPausedGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  return PyBool_FromLong(player->IsPaused() ? 1 : 0);
}

// One getter for the five attributes that report a media time; the const in the signature admits
// only queries that leave the player unchanged. The conversion is unsigned, so a value of 2^63 or
// more would still reach the script as a positive number.
template <MediaTime (VideoPlayer::*Query)() const>
PyObject* TimeGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  return player ? PyLong_FromUnsignedLongLong((player->*Query)()) : nullptr;
}

PyObject* StartLeadSetter(PyObject* self, PyObject* value) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  uint64_t lead = 0;
  if (!VellExtractArgumentImpl(value, &lead, 2, kChecked)) return nullptr;
  player->SetStartLead(lead);
  return ScriptNone();
}

PyObject* StartLeadByArrivalGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  return PyBool_FromLong(player->IsStartLeadByArrival() ? 1 : 0);
}

PyObject* StartLeadByArrivalSetter(PyObject* self, PyObject* value) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  bool byArrival = false;
  if (!VellExtractArgumentImpl(value, &byArrival, 2, kChecked)) return nullptr;
  player->SetStartLeadByArrival(byArrival);
  return ScriptNone();
}

// One body for both codec attributes: true selects the video track's id, false that of the audio
// track being played.
template <bool Video>
PyObject* CodecIdGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  const char* id = player->GetCodecId(Video);  // a hostile file may write any bytes
  // With "replace", bytes that are not UTF-8 become U+FFFD instead of raising: 'V' followed by
  // 0xFF reads as 'V' and one replacement character. The length comes from strlen, so the id has
  // to be a terminated string, and an empty one gives ''.
  return PyUnicode_DecodeUTF8(id, Py_ssize_t(std::strlen(id)), "replace");
}

PyObject* BgraTextureGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  IQuaTextureRes* texture = player->GetBgraTexture();
  // A player without a texture answers None here, so the wrapping call below is reached only with
  // a real object.
  if (!texture) return ScriptNone();
  return VellWrapObjectForPython(texture);
}

// Converted as argument 2, as the engine's attribute convention has it.
PyObject* BgraTextureSetter(PyObject* self, PyObject* value) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  IQuaTextureRes* texture = nullptr;
  if (!VellExtractInterface(value, &texture, 2)) return nullptr;
  player->SetBgraTexture(texture);
  return ScriptNone();
}

PyObject* RateGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  return player ? PyFloat_FromDouble(player->GetRate()) : nullptr;
}

// A number; the range is the player's. A bool is not a speed.
PyObject* RateSetter(PyObject* self, PyObject* value) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  // The order of the tests counts. A null value must be caught before the type checks read it, and
  // bool has to be refused by name because it is a subclass of int: PyLong_Check alone would let
  // True through as speed 1.
  if (!value || PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value))) {
    PyErr_SetString(PyExc_TypeError, "rate must be a number");
    return nullptr;
  }
  const double rate = PyFloat_AsDouble(value);
  // PyFloat_AsDouble reports failure as -1.0, which is also a legitimate input, so only the
  // pending error tells them apart. An int too large for a double stops here with its
  // OverflowError; a plain -1 goes on and is left to the player's range check.
  if (rate == -1.0 && PyErr_Occurred()) return nullptr;
  // The player refuses by returning false and sets no Python error, so the ValueError is raised
  // here. The limits in the text are written out by hand and must be kept in step with the range
  // SetRate accepts.
  if (!player->SetRate(rate)) {
    PyErr_Format(PyExc_ValueError, "rate must be from 0.25 to 4.0, not %R", value);
    return nullptr;
  }
  return ScriptNone();
}

PyObject* PictureTimeGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  MediaTime time = 0;
  // The returned bool, not the time, says whether there is a picture: 0 is a valid time for a
  // first picture and must not be mistaken for None.
  if (!player->GetPictureTime(&time)) return ScriptNone();
  return PyLong_FromUnsignedLongLong(time);
}

// A new dict of this player's counts; times in nanoseconds.
PyObject* PlaybackStatisticsGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  // A copy taken once, so the counts below come from a single call. The truncated flag, error time
  // and picture colour are asked for separately and may be slightly newer when playback is
  // running.
  const VideoPlayer::PlaybackCounts c = player->GetPlaybackCounts();
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  // These keys are present in every dict returned, with zero where nothing has happened yet.
  // Values that have no meaningful zero are added further down, only once they are known, so
  // scripts must expect those keys to be missing.
  const std::pair<const char*, uint64_t> entries[] = {
      {"picturesShown", c.pictures.shown},
      {"picturesShownLate", c.pictures.shownLate},
      {"picturesDroppedByDecoder", c.drops.byDecoder},
      {"picturesDroppedByConverter", c.drops.byConverter},
      {"picturesDroppedByController", c.pictures.droppedByController},
      {"picturesWritten", c.picturesWritten},
      {"initialBufferingTime", c.buffering.initialBuffering},
      {"rebufferings", c.buffering.rebufferings},
      {"rebufferingTime", c.buffering.rebuffering},
      {"truncated", player->IsTruncated() ? 1u : 0u},
  };
  for (const auto& [key, value] : entries) {
    if (!SetNumberItem(dict, key, PyLong_FromUnsignedLongLong(value))) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  // Absent until an error was told: the media time it was told for.
  MediaTime errorTime = 0;
  // When GetErrorTime answers false the && ends there: no number is made, the key is left out and
  // the function goes on. Only a real error time whose insertion fails enters the block. The two
  // measured values below follow the same pattern.
  if (player->GetErrorTime(&errorTime) &&
      !SetNumberItem(dict, "errorTime", PyLong_FromUnsignedLongLong(errorTime))) {
    Py_DECREF(dict);
    return nullptr;
  }
  // Absent until a picture was measured against what the device played.
  if (c.pictures.soundOffsetMeasured &&
      !SetNumberItem(dict, "pictureToSoundOffset", PyLong_FromLongLong(c.pictures.soundOffset))) {
    // The offset above is converted as a signed number, unlike the gap after it, because a picture
    // can be ahead of the sound or behind it.
    Py_DECREF(dict);
    return nullptr;
  }
  // Absent until a picture was measured against the sound.
  if (c.pictures.soundGapMeasured &&
      !SetNumberItem(dict, "largestPictureToSoundGap", PyLong_FromUnsignedLongLong(c.pictures.largestSoundGap))) {
    Py_DECREF(dict);
    return nullptr;
  }
  // The colour pictures are converted as: absent until one was.
  VideoColour colour;
  // This is the colour the conversion used, while get_video_info reports the fields of the same
  // names from VideoInfo; the two dicts are filled from different sources and need not agree.
  if (player->GetPictureColour(&colour)) {
    const std::pair<const char*, uint64_t> colours[] = {
        {"colourMatrix", colour.matrix},       {"colourRange", colour.range},
        {"colourTransfer", colour.transfer},   {"colourPrimaries", colour.primaries},
        {"bitDepth", colour.bitDepth},
    };
    for (const auto& [key, value] : colours) {
      if (!SetNumberItem(dict, key, PyLong_FromUnsignedLongLong(value))) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
  }
  return dict;
}

// Serves the boolean attributes dither, premultiplied and convert_pictures. The ternary hands
// PyBool_FromLong a plain 1 or 0, and a self that does not resolve to a player gives null without
// a query.
template <bool (VideoPlayer::*Query)() const>
PyObject* FlagGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  return player ? PyBool_FromLong((player->*Query)() ? 1 : 0) : nullptr;
}

// Booleans only: 0 and 1 pass too, as the engine's bool conversion has it.
PyObject* DitherSetter(PyObject* self, PyObject* value) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  bool dither = true;
  if (!VellExtractArgumentImpl(value, &dither, 2, kChecked)) return nullptr;
  // SetConvertOptions takes both options at once, so the one not being assigned is read back and
  // passed on unchanged. Passing a constant instead would make setting dither silently reset
  // premultiplied.
  player->SetConvertOptions(dither, player->GetPremultiplied());
  return ScriptNone();
}

PyObject* PremultipliedSetter(PyObject* self, PyObject* value) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  bool premultiplied = false;
  if (!VellExtractArgumentImpl(value, &premultiplied, 2, kChecked)) return nullptr;
  // The mirror of DitherSetter: dither is read back so that it survives. Keep the argument order,
  // dither first; both are bools, so the compiler would not notice a swap.
  player->SetConvertOptions(player->GetDither(), premultiplied);
  return ScriptNone();
}

PyObject* ConvertPicturesSetter(PyObject* self, PyObject* value) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  bool convert = true;
  if (!VellExtractArgumentImpl(value, &convert, 2, kChecked)) return nullptr;
  player->SetConvertPictures(convert);
  return ScriptNone();
}

// A new str of UTF-8 bytes the store checked; null with the error set.
PyObject* CueString(const char* data, size_t size) {
  // The size is passed explicitly, so the data needs no terminator and a zero byte inside a cue
  // does not cut the text short.
  return PyUnicode_DecodeUTF8(data, Py_ssize_t(size), "replace");
}

PyObject* PicturesWrittenGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  // The same number as picturesWritten in playback_statistics, without building a dict; a script
  // can poll it cheaply to see whether the texture has changed.
  return player ? PyLong_FromUnsignedLongLong(player->GetPlaybackCounts().picturesWritten) : nullptr;
}

// None before the headers are read; then a new list of (codec id, channels,
// rate, language, name) per audio track, in file order.
PyObject* AudioTracksGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  const IVideoContainerParser* parser = player->GetReadyParser();
  // None and an empty list mean different things to a script: the headers are not read yet, or
  // they are read and the file has no audio track.
  if (!parser) return ScriptNone();
  // Created at full length with empty slots. Each must be filled before the list reaches a script,
  // so the loop has to run over the same count.
  PyObject* list = PyList_New(Py_ssize_t(parser->GetAudioTrackCount()));
  if (!list) return nullptr;
  for (size_t i = 0; i < parser->GetAudioTrackCount(); ++i) {
    const AudioTrackInfo& track = *parser->GetAudioTrackInfo(i);
    // "I" reads an unsigned int straight from the variable arguments, with no conversion to rescue
    // a mismatch: changing the type of `channels` or `sampleRate` means changing the format too.
    PyObject* item = Py_BuildValue("(sIIss)", track.codecId, track.channels, track.sampleRate,
                                   track.language, track.name);
    if (!item) {
      // Safe with the remaining slots still empty, since a list being destroyed skips null
      // entries; the tuples already stored are released with it.
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM steals the reference to `item`, so there is no release after it; adding one
    // would free a tuple the list still holds.
    PyList_SET_ITEM(list, Py_ssize_t(i), item);
  }
  return list;
}

// None before the headers are read; then a new list of (codec id, language,
// name) per subtitle track, in file order.
PyObject* SubtitleTracksGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  const SubtitleStore* store = player->GetSubtitles();
  // As with the audio tracks, None says that the headers are not read yet, while a file without
  // subtitles gives an empty list.
  if (!store) return ScriptNone();
  PyObject* list = PyList_New(Py_ssize_t(store->TrackCount()));
  if (!list) return nullptr;
  for (size_t i = 0; i < store->TrackCount(); ++i) {
    const SubtitleTrack& track = store->Track(i);
    PyObject* item = Py_BuildValue("(sss)", track.codecId, track.language, track.name);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the tuple's reference here as well, so only the failure path above has
    // something to release.
    PyList_SET_ITEM(list, Py_ssize_t(i), item);
  }
  return list;
}

// A new list of (start, end, identifier, settings, text) for the cues of
// subtitle track `track` that show at `time` (ns, in the file's own time),
// in order of start; empty before the headers are read or for a track the
// file does not have.
PyObject* SubtitleCuesMethod(PyObject* self, PyObject* args) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player || !VellCheckArgumentCount(args, 2, 0)) return nullptr;
  uint32_t track = 0;
  uint64_t time = 0;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), &track, 0, kChecked)) return nullptr;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), &time, 1, kChecked)) return nullptr;
  const SubtitleStore* store = player->GetSubtitles();
  TrackableContainer<SubtitleCue*> cues{"VideoPlayer::SubtitleCues"};
  // Three outcomes meet here. Without a store, or with an index past the end (track 2 of a file
  // with two), CuesAt is not called and the empty `cues` leads to an empty list. When CuesAt
  // succeeds the cues are converted below. Only its false result, a lack of memory, enters the
  // block.
  if (store && track < store->TrackCount() && !store->CuesAt(track, time, cues)) {
    // The container holds bare pointers, so the cues gathered before the failure have to be freed
    // one by one; its destructor would not do it.
    for (SubtitleCue* cue : cues) SubtitleStore::FreeCue(cue);
    return PyErr_NoMemory();
  }
  // Starts empty and grows by appending. A null result is not tested here: the loop condition does
  // that, so control still reaches the freeing of the cues.
  PyObject* list = PyList_New(0);
  for (size_t i = 0; list && i < cues.size(); ++i) {
    const SubtitleCue& cue = *cues[i];
    PyObject* identifier = CueString(cue.Identifier(), cue.identifierSize);
    // Each step runs only if the one before it gave an object, so the first failure leaves all the
    // later pointers null, and no further Python call is made with an error already pending.
    PyObject* settings = identifier ? CueString(cue.Settings(), cue.settingsSize) : nullptr;
    PyObject* text = settings ? CueString(cue.Text(), cue.textSize) : nullptr;
    // "K" expects exactly an unsigned long long, hence the casts. "O" makes the tuple take its own
    // references to the three strings, so the local ones must be dropped below whether or not the
    // tuple was made.
    PyObject* item = text ? Py_BuildValue("(KKOOO)", (unsigned long long)cue.start,
                                          (unsigned long long)cue.end, identifier, settings, text)
                          : nullptr;
    Py_XDECREF(identifier);
    Py_XDECREF(settings);
    Py_XDECREF(text);
    // Unlike PyList_SET_ITEM, PyList_Append adds its own reference, which is why `item` is
    // released on the next line even on success. On failure Py_CLEAR frees the list and nulls the
    // pointer: that ends the loop and becomes the null result that passes the error on.
    if (!item || PyList_Append(list, item) != 0) Py_CLEAR(list);
    Py_XDECREF(item);
  }
  // Reached on success and on a failed conversion alike. The Python strings hold copies of the cue
  // bytes, so nothing in the returned list points into what is freed here.
  for (SubtitleCue* cue : cues) SubtitleStore::FreeCue(cue);
  return list;
}

const char kInitDoc[] =
    "Initializes video player.\n\n"
    ":param stream: opened input stream to the video (needs to be a vell stream)\n"
    ":param audio_sink: audio sink object (no audio output if omitted)\n"
    ":param audio_stream: audio track index (0 if omitted)\n"
    ":param looped: if the playback is looped (False by default)\n"
    ":param accept_matroska: also read files of EBML DocType matroska (False by default)\n";
const char kSeekDoc[] =
    "Changes play position to a specified time\n:param time: seek time (from video start) in nanoseconds";

}  // namespace

const Ve::ClassDescriptor& VideoPlayer::Descriptor() {
  // Static because BuildScriptClass works on it by reference and the descriptor is handed out for
  // the rest of the process; a local object would be gone after the first call.
  static ScriptClassRecords records;
  // The lambda runs once, on the first call, and the language guards that initialisation against
  // concurrent callers. Later calls return the same descriptor, so its address stays stable.
  static const Ve::ClassDescriptor& descriptor = [] () -> const Ve::ClassDescriptor& {
    using M = Ve::MemberDescriptor;
    // Access and accessors must agree in the member table: an R entry has no setter. An RW entry
    // has both a getter and a setter, or neither, as the callbacks do, which are described by
    // their field's position and size instead.
    constexpr int32_t R = Ve::kAccessRead, RW = Ve::kAccessReadWrite;
    const size_t callbackSize = sizeof(VellScriptCallback);
    // The number closing a ScriptSignature counts the optional arguments and has to match the
    // check inside the function: __init__ lists five types with 4 optional, as Init's (5, 4) does,
    // and subtitle_cues lists two with 0, as its (2, 0) does. Changing one side alone makes the
    // published signature disagree with what a call accepts.
    return BuildScriptClass(
        records, "VideoPlayer", {"IRoot", "VideoPlayer", "IRoot", "VideoPlayer"},
        {
            {"__init__", Init, kInitDoc,
             ScriptSignature("None", {"IVellStream| None", "IAudioSinkExposed| None", "int", "bool", "bool"}, 4)},
            {"pause", Command<&VideoPlayer::Pause>, "Pauses playback", ScriptSignature("None", {}, 0)},
            {"resume", Command<&VideoPlayer::Resume>, "Resumes playback after pausing",
             ScriptSignature("None", {}, 0)},
            {"seek", SeekMethod<&VideoPlayer::Seek>, kSeekDoc, ScriptSignature("None", {"long"}, 0)},
            {"seek_to_key_frame", SeekMethod<&VideoPlayer::SeekToKeyFrame>,
             "Changes play position to the key frame at or before a time: faster than seek,\n"
             "about one key frame's decode\n:param time: seek time (from video start) in nanoseconds",
             ScriptSignature("None", {"long"}, 0)},
            {"get_video_info", GetVideoInfoMethod, "", ScriptSignature("dict[basestring, int]", {}, 0)},
            {"validate", ValidateMethod, "Raises exception if any errors have occured during playback",
             ScriptSignature("None", {}, 0)},
            {"clear_textures", Command<&VideoPlayer::ClearTextures>, "Clears channel textures to black",
             ScriptSignature("None", {}, 0)},
            {"subtitle_cues", SubtitleCuesMethod,
             "The cues of a subtitle track that show at a time\n:param track: index into subtitle_tracks\n"
             ":param time: media time in nanoseconds, in the file's own time (within the pass when looped)\n"
             ":return: a list of (start, end, identifier, settings, text), times in nanoseconds",
             ScriptSignature("list", {"int", "long"}, 0)},
        },
        {
            M{"state", Ve::kMemberInt32, 0, 0, nullptr,
              "Current state of the player (read only). Member of State enum", R, 0, StateGetter, nullptr},
            M{"is_paused", Ve::kMemberBool, 0, 0, nullptr, "Is the playback paused (read only)", R, 0,
              IsPausedGetter, nullptr},
            M{"bgra_texture", Ve::kMemberObject, 0, 0, &IID_IQuaTextureRes,
              "BGRA8 output texture. Needs to be a valid quaxel.QuaTextureRes texture\n"
              "with the size matching video size",
              RW, 0, BgraTextureGetter, BgraTextureSetter},
            M{"media_time", Ve::kMemberInt64, 0, 0, nullptr, "Media playback time in nanoseconds", R, 0,
              TimeGetter<&VideoPlayer::GetMediaTime>, nullptr},
            M{"duration", Ve::kMemberInt64, 0, 0, nullptr, "Total media duration in nanoseconds", R, 0,
              TimeGetter<&VideoPlayer::GetDuration>, nullptr},
            M{"loop_duration", Ve::kMemberInt64, 0, 0, nullptr,
              "Length of one pass of a looped playback in nanoseconds, from the data (read only);\n"
              "0 until the file has been read through, and when not looped",
              R, 0, TimeGetter<&VideoPlayer::GetLoopDuration>, nullptr},
            M{"start_lead", Ve::kMemberInt64, 0, 0, nullptr,
              "Media time in nanoseconds read ahead of the position that lets initial buffering end\n"
              "(at the start and after every seek); 0 (the default): only full queues or the end\n"
              "of the file do",
              RW, 0, TimeGetter<&VideoPlayer::GetStartLead>, StartLeadSetter},
            M{"start_lead_by_arrival", Ve::kMemberBool, 0, 0, nullptr,
              "With start_lead: start only once, besides, the measured arrival rate of the stream\n"
              "keeps that lead to the end of the file (False by default)",
              RW, 0, StartLeadByArrivalGetter, StartLeadByArrivalSetter},
            M{"video_codec_id", Ve::kMemberObject, 0, 0, nullptr,
              "CodecID of the video track as the file writes it (read only); '' before the headers\n"
              "are read and without a video track",
              R, 0, CodecIdGetter<true>, nullptr},
            M{"audio_codec_id", Ve::kMemberObject, 0, 0, nullptr,
              "CodecID of the audio track the player plays, as the file writes it (read only)",
              R, 0, CodecIdGetter<false>, nullptr},
            M{"downloaded_media_time", Ve::kMemberInt64, 0, 0, nullptr,
              "Media time downloaded from input stream in nanoseconds", R, 0,
              TimeGetter<&VideoPlayer::GetDownloadedMediaTime>, nullptr},
            M{"audio_sink", Ve::kMemberObject, VELL_FIELD_POSITION(VideoPlayer, m_audioSink),
              sizeof(IAudioSinkExposed*), &IID_IAudioSinkExposed, "Audio sink object", R, 0, nullptr, nullptr},
            M{"on_state_change", Ve::kMemberCallback, VELL_FIELD_POSITION(VideoPlayer, m_onStateChange),
              callbackSize, nullptr,
              "Callback function that is called whenever video player state changes.\n"
              "The function is called with single parameter which is the player instance",
              RW, 0, nullptr, nullptr},
            M{"on_error", Ve::kMemberCallback, VELL_FIELD_POSITION(VideoPlayer, m_onError), callbackSize,
              nullptr,
              "Callback function that is called whenever error occurs during asyncronous playback.\n"
              "The function is called with single parameter which is the player instance",
              RW, 0, nullptr, nullptr},
            M{"on_create_textures", Ve::kMemberCallback, VELL_FIELD_POSITION(VideoPlayer, m_onCreateTextures),
              callbackSize, nullptr,
              "Callback function that is called when video player needs to change output texture sizes.\n"
              "The function is called with arguments player_instance, width, height (the picture size "
              "in pixels)",
              RW, 0, nullptr, nullptr},
            M{"picture_time", Ve::kMemberInt64, 0, 0, nullptr,
              "Media time in nanoseconds of the picture now in bgra_texture (read only).\n"
              "None while the texture holds no picture written by this player",
              R, 0, PictureTimeGetter, nullptr},
            M{"playback_statistics", Ve::kMemberObject, 0, 0, nullptr,
              "This player's own counts (read only), as a new dict of ints: pictures shown,\n"
              "shown late, dropped by stage and written, buffering times in nanoseconds,\n"
              "truncated (1 when the file's data ends early); errorTime (ns) once an error\n"
              "was told; largestPictureToSoundGap only once a picture was measured against the sound",
              R, 0, PlaybackStatisticsGetter, nullptr},
            M{"dither", Ve::kMemberBool, 0, 0, nullptr,
              "Whether 10- and 12-bit pictures are dithered to 8 bits with a fixed ordered pattern\n"
              "(True by default) or rounded",
              RW, 0, FlagGetter<&VideoPlayer::GetDither>, DitherSetter},
            M{"premultiplied", Ve::kMemberBool, 0, 0, nullptr,
              "Whether pictures with alpha are written premultiplied, each colour (c * a + 127) / 255\n"
              "(False by default: straight alpha)",
              RW, 0, FlagGetter<&VideoPlayer::GetPremultiplied>, PremultipliedSetter},
            M{"convert_pictures", Ve::kMemberBool, 0, 0, nullptr,
              "Whether pictures are converted to BGRA8 for bgra_texture (True by default); False:\n"
              "they are timed, shown and counted but neither converted nor written, which saves\n"
              "the conversion and their pixels' memory for a run that looks at none of them",
              RW, 0, FlagGetter<&VideoPlayer::GetConvertPictures>, ConvertPicturesSetter},
            M{"pictures_written", Ve::kMemberInt64, 0, 0, nullptr,
              "Pictures written into bgra_texture since the playback started (read only); it\n"
              "grows by one each time a picture is written, a new texture's first included",
              R, 0, PicturesWrittenGetter, nullptr},
            M{"audio_tracks", Ve::kMemberObject, 0, 0, nullptr,
              "The file's audio tracks (read only): a new list of (codec id, channels, rate,\n"
              "language, name), in file order, as audio_stream counts them; None until the\n"
              "headers are read",
              R, 0, AudioTracksGetter, nullptr},
            M{"subtitle_tracks", Ve::kMemberObject, 0, 0, nullptr,
              "The file's subtitle tracks (read only): a new list of (codec id, language, name),\n"
              "in file order; None until the headers are read",
              R, 0, SubtitleTracksGetter, nullptr},
            M{"rate", Ve::kMemberFloat, 0, 0, nullptr,
              "Playback speed, from 0.25 to 4.0 (1.0 at creation): media seconds per second.\n"
              "The sound keeps its pitch; media_time stays media time. Changeable while playing",
              RW, 0, RateGetter, RateSetter},
        },
        NewScriptInstance<VideoPlayer>);
  }();
  return descriptor;
}

Ve::ClassRegistration VideoPlayerRegistration() { return ScriptClassRegistration<VideoPlayer>(); }
