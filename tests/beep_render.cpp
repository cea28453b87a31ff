/*
 * Each Beep call sets the synth's pitch and appends the frames it renders to one growing buffer,
 * without waiting for the tone's duration. The single Renderer is a static, so its destructor runs
 * at normal exit, adds the fade-out and writes the buffer out if the variable names a file.
 */
#include "beep_render.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "beep.h"
#include "sink.h"
#include "square_synth.h"

namespace render {
namespace {

void put_le(std::FILE* f, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xffU), f);
}

class Renderer {
 public:
  static Renderer& instance() {
    static Renderer renderer;
    return renderer;
  }

  int beep(std::uint32_t frequency, std::uint32_t duration) {
    synth_.set_frequency(frequency);
    append(synth_.frames_for(duration));
    // The frames are appended whatever is returned, so a refused pitch still takes up its time.
    return frequency == 0 || synth_.can_produce(frequency) ? 1 : 0;
  }

  ~Renderer() {
    append(synth_.fade_out());
    const char* path = std::getenv(kWavVariable);
    if (path == nullptr) return;
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return;
    const auto bytes = static_cast<std::uint32_t>(samples_.size() * 2);
    std::fputs("RIFF", f);
    // Counts what follows this field: 36 bytes of header, then the samples, so two samples give
    // 40.
    put_le(f, 36 + bytes, 4);
    std::fputs("WAVEfmt ", f);
    put_le(f, 16, 4);
    put_le(f, 1, 2);  // PCM
    put_le(f, 1, 2);  // mono
    put_le(f, synth_.rate(), 4);
    put_le(f, synth_.rate() * 2, 4);
    put_le(f, 2, 2);
    put_le(f, 16, 2);
    std::fputs("data", f);
    put_le(f, bytes, 4);
    std::fwrite(samples_.data(), 2, samples_.size(), f);
    std::fclose(f);
  }

 private:
  Renderer() : synth_(tone::kPreferredRate) {}

  void append(std::size_t frames) {
    const std::size_t at = samples_.size();
    // Resizing may move the buffer, so the pointer into it is taken only afterwards.
    samples_.resize(at + frames);
    synth_.render(samples_.data() + at, frames);
  }

  tone::SquareSynth synth_;
  std::vector<std::int16_t> samples_;
};

}  // namespace
}  // namespace render

int Beep(std::uint32_t frequency, std::uint32_t duration) {
  return render::Renderer::instance().beep(frequency, duration);
}
