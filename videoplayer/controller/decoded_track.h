// DecodedTrack is one track of a playback as the controller sees it: the
// decoder made for it (owned), and what became of that decoder. A decoder
// that reports an error as soon as it is made (codec data it cannot read, a
// thread that cannot start) has no thread and will deliver nothing: it
// stays, so that script still reads its error, but counts as absent. One
// that reports an error later may still deliver, but nothing waits for it
// any more. A track read with no decoder for it (a codec the module does
// not decode) reports the decoder's "not supported". Each failure is logged
// once.
//
// `Decoder` is IVideoDecoder or IAudioDecoder. Script thread only (the
// controller's), and the destroying thread once the script thread has let
// go of the controller; takes no lock of its own.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "runtime/kiv_memory.h"

template <class Decoder>
class DecodedTrack {
 public:
  using Queue = std::remove_pointer_t<decltype(std::declval<Decoder&>().GetFrameQueue())>;

  DecodedTrack() = default;
  ~DecodedTrack() { Destroy(); }
  DecodedTrack(const DecodedTrack&) = delete;
  DecodedTrack& operator=(const DecodedTrack&) = delete;

  // Once the headers are read: `decoder` (owned from here; null when none
  // could be made) for a track that is `read` to be decoded.
  void Take(Decoder* decoder, bool read) {
    m_decoder = decoder;
    m_failed = decoder && decoder->GetError() != 0;
    m_unsupported = read && !decoder;
  }
  // Joins the decoder's threads (in its destructor); the controller orders
  // this against the parser and the sink.
  void Destroy() {
    KivDelete(m_decoder);
    m_decoder = nullptr;
  }

  // Null until the headers are read and when no decoder could be made; a
  // failed decoder too, for its error.
  Decoder* Get() const { return m_decoder; }
  // The decoded queue while the decoder counts: made, and not failed when
  // it was made.
  Queue* Frames() const { return m_decoder && !m_failed ? m_decoder->GetFrameQueue() : nullptr; }
  // The decoded queue while its decoder works: an error since leaves
  // nothing to wait for (a decoder that gave up may not stop its queue,
  // which a seek's flush reopens anyway).
  Queue* Awaited() const {
    Queue* frames = Frames();
    return frames && m_decoder->GetError() == 0 ? frames : nullptr;
  }
  // The decoder's error code; `unsupported` for a track read with no
  // decoder; else 0.
  int32_t GetError(int32_t unsupported) const {
    if (m_decoder) return m_decoder->GetError();
    return m_unsupported ? unsupported : 0;
  }
  // True once for a track whose error (GetError's `error`) is not logged yet.
  bool TakeUnloggedFailure(int32_t error) {
    if (error == 0 || m_failureLogged) return false;
    m_failureLogged = true;
    return true;
  }

 private:
  Decoder* m_decoder = nullptr;  // owned
  bool m_failed = false;
  bool m_unsupported = false;
  bool m_failureLogged = false;
};
