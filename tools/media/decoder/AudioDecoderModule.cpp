// The audio decoding module: decodes inside the process what the ffmpeg program decodes for
// `-map 0:a:0 -c:a pcm_s16le -ac N -ar R [-af ...]`, with the same libraries set up the same
// way, so that the samples are the same to the bit: the first audio stream, the decoder with the
// demuxer's priming and padding trims, a graph of buffer source, the stereo filter (or a null
// filter), the format filter and a sink, with the resampler inserted where the formats differ.
// The program's way of running them is kept where it shows in the samples: the graph is made
// from the first decoded frame, made again (without flushing) when a frame changes format, rate
// or layout, and pulled once before each packet is read. Its exit statuses are kept too: 1 for
// every failure to open or set up, 69 when more than two thirds of the decode calls failed.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/media/AudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace marovek::audio_decoder {
namespace {

constexpr int FAILED = 1;
constexpr int TOO_MANY_ERRORS = 69;

// A failure with the program's exit status.
struct Failure {
  int status;
};
// The deadline passed.
struct TimedOut {};
// A source rate this process should not resample (see Outcome::Declined).
struct Declined {};

// The libraries' objects are freed by functions that take the pointer's address.
template <class T, void (*Free)(T**)>
struct Freed {
  void operator()(T* p) const { Free(&p); }
};
using Input = std::unique_ptr<AVFormatContext, Freed<AVFormatContext, avformat_close_input>>;
using Codec = std::unique_ptr<AVCodecContext, Freed<AVCodecContext, avcodec_free_context>>;
using Graph = std::unique_ptr<AVFilterGraph, Freed<AVFilterGraph, avfilter_graph_free>>;
using Frame = std::unique_ptr<AVFrame, Freed<AVFrame, av_frame_free>>;
using Packet = std::unique_ptr<AVPacket, Freed<AVPacket, av_packet_free>>;
using InOut = std::unique_ptr<AVFilterInOut, Freed<AVFilterInOut, avfilter_inout_free>>;
struct Dict {
  AVDictionary* d = nullptr;
  ~Dict() { av_dict_free(&d); }
};

int interrupted(void* opaque) {
  const auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(opaque);
  return std::chrono::steady_clock::now() > *deadline;
}

// What a frame gives the graph's source.
struct Params {
  int format = -1;
  int rate = 0;
  AVChannelLayout layout{};
  Params() = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;
  ~Params() { av_channel_layout_uninit(&layout); }
  void set(int f, int r, const AVChannelLayout& l) {
    format = f;
    rate = r;
    av_channel_layout_uninit(&layout);
    if (av_channel_layout_copy(&layout, &l) < 0) throw Failure{FAILED};
  }
  bool same(const AVFrame& f) const {
    return format == f.format && rate == f.sample_rate &&
           av_channel_layout_compare(&layout, &f.ch_layout) == 0;
  }
};

const char* sampleFormat(int f) {
  const char* name = av_get_sample_fmt_name(AVSampleFormat(f));
  return name ? name : "none";
}

std::string describe(const AVChannelLayout& l) {
  char text[256];
  if (av_channel_layout_describe(&l, text, sizeof text) < 0) throw Failure{FAILED};
  return text;
}

class Decoder {
 public:
  Decoder(const Request& r, const Take& take) : r_(r), take_(take) {}

  void run() {
    open();
    Packet pkt(av_packet_alloc());
    if (!pkt || !frame_ || !out_) throw Failure{FAILED};
    for (;;) {
      check();
      pull(true);
      const int ret = av_read_frame(in_.get(), pkt.get());
      if (ret == AVERROR(EAGAIN)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Any other read error ends the input as its end does.
      if (ret < 0) break;
      if (pkt->stream_index == stream_) decode(pkt.get());
      av_packet_unref(pkt.get());
    }
    check();
    // The decoder's delayed frames; then the graph's end, which flushes the resampler.
    decode(nullptr);
    check();
    if (graph_) {
      if (av_buffersrc_close(src_, nextPts_, AV_BUFFERSRC_FLAG_PUSH) < 0) throw Failure{FAILED};
      pull(true);
    } else {
      // Not one frame: the program sets its graph up from the stream's parameters and fails
      // when it cannot; the output is empty.
      const AVCodecParameters& par = *in_->streams[stream_]->codecpar;
      if (par.format < 0) throw Failure{FAILED};
      checkRate(par.sample_rate);
      params_.set(par.format, par.sample_rate, par.ch_layout);
      configure();
    }
    if (double(decoded_ + failed_) * (2.0 / 3.0) < double(failed_)) throw Failure{TOO_MANY_ERRORS};
  }

 private:
  const Request& r_;
  const Take& take_;
  Input in_;
  Codec dec_;
  Graph graph_;
  Frame frame_{av_frame_alloc()};
  Frame out_{av_frame_alloc()};
  AVFilterContext* src_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  int stream_ = -1;
  Params params_;
  long long decoded_ = 0, failed_ = 0;
  int64_t nextPts_ = AV_NOPTS_VALUE;
  int64_t lastPts_ = AV_NOPTS_VALUE;

  bool delivered_ = false;

  void check() const {
    if (std::chrono::steady_clock::now() > r_.deadline) throw TimedOut{};
  }
  // Declined while nothing has been handed on yet; later the decode can only fail.
  void checkRate(int rate) const {
    if (rate <= MAX_SOURCE_RATE) return;
    if (delivered_) throw Failure{FAILED};
    throw Declined{};
  }

  void open() {
    AVFormatContext* ic = avformat_alloc_context();
    if (!ic) throw Failure{FAILED};
    ic->flags |= AVFMT_FLAG_NONBLOCK;
    ic->interrupt_callback = {interrupted, const_cast<std::chrono::steady_clock::time_point*>(
                                               &r_.deadline)};
    Dict opts;
    av_dict_set(&opts.d, "protocol_whitelist", "file", 0);
    av_dict_set(&opts.d, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    // On failure the context is freed by the call.
    if (avformat_open_input(&ic, r_.url, nullptr, &opts.d) < 0) {
      check();
      throw Failure{FAILED};
    }
    in_.reset(ic);
    if (avformat_find_stream_info(ic, nullptr) < 0 && ic->nb_streams == 0) {
      check();
      throw Failure{FAILED};
    }
    check();
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      ic->streams[i]->discard = AVDISCARD_ALL;
      if (stream_ < 0 && ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream_ = int(i);
    }
    if (stream_ < 0) throw Failure{FAILED};
    AVStream* st = ic->streams[stream_];
    checkRate(st->codecpar->sample_rate);
    st->discard = AVDISCARD_NONE;
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) throw Failure{FAILED};
    dec_.reset(avcodec_alloc_context3(codec));
    if (!dec_ || avcodec_parameters_to_context(dec_.get(), st->codecpar) < 0) throw Failure{FAILED};
    // A stream without a layout gets the usual one of its channel count.
    if (dec_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&dec_->ch_layout, dec_->ch_layout.nb_channels);
    if (avcodec_parameters_from_context(st->codecpar, dec_.get()) < 0) throw Failure{FAILED};
    // Needed for the priming and padding trims to keep the frames' times.
    dec_->pkt_timebase = st->time_base;
    Dict decOpts;
    av_dict_set(&decOpts.d, "threads", "auto", 0);
    if (avcodec_open2(dec_.get(), codec, &decOpts.d) < 0) throw Failure{FAILED};
  }

  // One packet through the decoder (nullptr: drain it), each frame into the graph. A failed
  // decode call is counted and the rest of its packet dropped, as the program does; draining
  // goes on to the decoder's end.
  void decode(const AVPacket* pkt) {
    Packet drain;
    if (!pkt) {
      drain.reset(av_packet_alloc());
      if (!drain) throw Failure{FAILED};
      pkt = drain.get();
    }
    bool send = true;
    for (;;) {
      check();
      int ret = 0;
      if (send) {
        ret = avcodec_send_packet(dec_.get(), pkt);
        if (ret == AVERROR_EOF) ret = 0;
        send = false;
      }
      bool got = false;
      if (ret >= 0) {
        ret = avcodec_receive_frame(dec_.get(), frame_.get());
        got = ret >= 0;
        if (ret == AVERROR(EAGAIN)) ret = 0;
      }
      if (ret == AVERROR_EOF) return;
      const bool failedCall = ret < 0;
      if (ret >= 0 && dec_->sample_rate <= 0) ret = AVERROR_INVALIDDATA;
      if (got || ret < 0) ++(ret < 0 ? failed_ : decoded_);
      if (ret < 0 && !failedCall) throw Failure{FAILED};
      if (!got) {
        if (drain) continue;
        return;
      }
      filter();
      av_frame_unref(frame_.get());
    }
  }

  void filter() {
    AVFrame& f = *frame_;
    if (!graph_ || !params_.same(f)) {
      // What the graph has given so far is taken without asking for more: the resampler's
      // held-back samples go with the old graph.
      if (graph_) pull(false);
      checkRate(f.sample_rate);
      params_.set(f.format, f.sample_rate, f.ch_layout);
      configure();
    }
    // Times in samples, as the program gives them to the graph.
    if (f.pts != AV_NOPTS_VALUE) {
      const AVRational tb{1, dec_->sample_rate};
      f.pts = av_rescale_delta(in_->streams[stream_]->time_base, f.pts, tb, f.nb_samples,
                               &lastPts_, tb);
      nextPts_ = f.pts + f.nb_samples;
    }
    const int ret = av_buffersrc_add_frame_flags(src_, &f, AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != AVERROR_EOF) throw Failure{FAILED};
    pull(false);
  }

  // Takes the frames the sink holds; `ask` lets it ask the graph for more, as the program does
  // before it reads the next packet.
  void pull(bool ask) {
    if (!graph_) return;
    for (;;) {
      const int ret =
          av_buffersink_get_frame_flags(sink_, out_.get(), ask ? 0 : AV_BUFFERSINK_FLAG_NO_REQUEST);
      if (ret < 0) return;
      const auto* samples = reinterpret_cast<const int16_t*>(out_->data[0]);
      const std::size_t count = std::size_t(out_->nb_samples) * std::size_t(r_.channels);
      delivered_ = true;
      try {
        take_(std::span<const int16_t>(samples, count));
      } catch (...) {
        av_frame_unref(out_.get());
        throw;
      }
      av_frame_unref(out_.get());
    }
  }

  // buffer source -> stereo or null filter -> format filter -> sink, made and linked in the
  // program's order, so that the formats are negotiated alike.
  void configure() {
    graph_.reset();
    src_ = sink_ = nullptr;
    graph_.reset(avfilter_graph_alloc());
    if (!graph_) throw Failure{FAILED};
    AVFilterGraph* g = graph_.get();
    // None of these filters works in slices.
    g->nb_threads = 1;
    if (av_opt_set(g, "aresample_swr_opts", "", 0) < 0) throw Failure{FAILED};
    AVFilterInOut* ins = nullptr;
    AVFilterInOut* outs = nullptr;
    const int parsed =
        avfilter_graph_parse2(g, r_.channels == 2 ? STEREO_FILTER : "anull", &ins, &outs);
    InOut inputs(ins), outputs(outs);
    if (parsed < 0 || !ins || !outs || ins->next || outs->next) throw Failure{FAILED};

    char args[512];
    const Params& p = params_;
    int n = std::snprintf(args, sizeof args, "time_base=1/%d:sample_rate=%d:sample_fmt=%s", p.rate,
                          p.rate, sampleFormat(p.format));
    if (av_channel_layout_check(&p.layout) && p.layout.order != AV_CHANNEL_ORDER_UNSPEC)
      std::snprintf(args + n, sizeof args - std::size_t(n), ":channel_layout=%s",
                    describe(p.layout).c_str());
    else
      std::snprintf(args + n, sizeof args - std::size_t(n), ":channels=%d",
                    p.layout.nb_channels);
    if (avfilter_graph_create_filter(&src_, avfilter_get_by_name("abuffer"), "graph_0_in_0_0",
                                     args, nullptr, g) < 0 ||
        avfilter_link(src_, 0, ins->filter_ctx, unsigned(ins->pad_idx)) < 0)
      throw Failure{FAILED};

    if (avfilter_graph_create_filter(&sink_, avfilter_get_by_name("abuffersink"), "out_0_0",
                                     nullptr, nullptr, g) < 0 ||
        av_opt_set_int(sink_, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN) < 0)
      throw Failure{FAILED};
    AVChannelLayout want{};
    av_channel_layout_default(&want, r_.channels);
    const std::string layout = describe(want);
    av_channel_layout_uninit(&want);
    std::snprintf(args, sizeof args, "sample_fmts=s16:sample_rates=%d:channel_layouts=%s", r_.rate,
                  layout.c_str());
    AVFilterContext* format = nullptr;
    if (avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "format_out_0_0",
                                     args, nullptr, g) < 0 ||
        avfilter_link(outs->filter_ctx, unsigned(outs->pad_idx), format, 0) < 0 ||
        avfilter_link(format, 0, sink_, 0) < 0 || avfilter_graph_config(g, nullptr) < 0)
      throw Failure{FAILED};
  }
};

}  // namespace
}  // namespace marovek::audio_decoder

extern "C" __attribute__((visibility("default"))) void marovek_decode_audio(
    const marovek::audio_decoder::Request& request, const marovek::audio_decoder::Take& take,
    marovek::audio_decoder::Result& result) {
  using namespace marovek::audio_decoder;
  // The program ran with its messages thrown away.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  result = {};
  try {
    Decoder(request, take).run();
  } catch (const Failure& f) {
    result = {Outcome::Failed, f.status};
  } catch (const TimedOut&) {
    result = {Outcome::TimedOut, 0};
  } catch (const Declined&) {
    result = {Outcome::Declined, 0};
  }
}
