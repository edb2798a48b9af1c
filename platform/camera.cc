/*
 * Finds a V4L2 capture device and takes frames from it through buffers shared with the driver.
 * open_first_camera hands out a V4l2Camera that owns the open descriptor; the caller picks an
 * entry from formats, passes it to set_format, then calls start before read_frame. Buffers
 * circulate: start queues them all, and read_frame takes a filled one, copies it out and queues it
 * again. The mappings stay until the object is destroyed, also after stop.
 */
#include "platform/camera.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace tarnwick_platform {
namespace {

// A request only: the driver may grant another number, so later code goes by the count it returns.
constexpr std::uint32_t kBufferCount = 4;

// Repeats a call that a signal interrupted, so callers see only real results, with errno still set
// by the last try.
int xioctl(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

// Reads errno, so it must run straight after the failed call, before anything else can change it.
std::string failure(const char* what) {
  return std::string(what) + ": " + system_error_text(errno);
}

// Formats outside this list give nullopt, and formats() leaves them out. Keep it in step with
// fourcc_of, its inverse.
std::optional<PixelFormat> pixel_format_of(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
      return PixelFormat::kMjpeg;
    case V4L2_PIX_FMT_YUYV:
      return PixelFormat::kYuyv;
    case V4L2_PIX_FMT_NV12:
      return PixelFormat::kNv12;
    case V4L2_PIX_FMT_GREY:
      return PixelFormat::kGray;
    case V4L2_PIX_FMT_RGB24:
      return PixelFormat::kRgb;
    case V4L2_PIX_FMT_BGR24:
      return PixelFormat::kBgr;
    default:
      return std::nullopt;
  }
}

std::uint32_t fourcc_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::kMjpeg:
      return V4L2_PIX_FMT_MJPEG;
    case PixelFormat::kYuyv:
      return V4L2_PIX_FMT_YUYV;
    case PixelFormat::kNv12:
      return V4L2_PIX_FMT_NV12;
    case PixelFormat::kGray:
      return V4L2_PIX_FMT_GREY;
    case PixelFormat::kRgb:
      return V4L2_PIX_FMT_RGB24;
    case PixelFormat::kBgr:
      return V4L2_PIX_FMT_BGR24;
  }
  // Reached only by a value outside the enumerators handled above.
  return 0;
}

// Frames per second of a frame interval, to the nearest whole frame
// (30000/1001 is 30).
std::uint32_t fps_of(const v4l2_fract& interval) {
  // Guards the division; an interval with a zero numerator counts as 0 frames per second.
  if (interval.numerator == 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(
      std::lround(static_cast<double>(interval.denominator) / interval.numerator));
}

bool is_video_capture(int fd) {
  v4l2_capability caps{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &caps) < 0) {
    return false;
  }
  // `capabilities` describes the whole physical device, which may have several nodes;
  // `device_caps`, when the driver fills it, describes just the node that was opened.
  std::uint32_t own =
      (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
  // Streaming is required as well because frames arrive only through mapped buffers, not through
  // read().
  return (own & V4L2_CAP_VIDEO_CAPTURE) && (own & V4L2_CAP_STREAMING);
}

// /dev/videoN paths in the order of N.
std::vector<std::string> video_nodes() {
  std::vector<std::string> nodes;
  glob_t found{};
  // No match is a nonzero result too, and leaves the list empty.
  if (::glob("/dev/video[0-9]*", 0, nullptr, &found) == 0) {
    nodes.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  }
  ::globfree(&found);
  std::stable_sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
    // The paths differ only in their number, so a shorter path has the smaller one: video2 comes
    // before video10, which plain text order would reverse.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return nodes;
}

// One driver buffer mapped into this process; its position in `buffers_` equals the driver's index
// for it.
struct MappedBuffer {
  void* start = MAP_FAILED;
  std::size_t length = 0;
};

class V4l2Camera final : public CameraDevice {
 public:
  explicit V4l2Camera(UniqueFd fd) : fd_(std::move(fd)) {}
  // Streaming ends before the mappings go, and `fd_` is destroyed after this body, so both steps
  // still have an open device.
  ~V4l2Camera() override {
    if (streaming_) {
      (void)stop();
    }
    release_buffers();
  }

  tl::expected<std::vector<CaptureFormat>, std::string> formats() override {
    std::vector<CaptureFormat> list;
    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (; xioctl(fd_.get(), VIDIOC_ENUM_FMT, &description) == 0; ++description.index) {
      if (auto pixel_format = pixel_format_of(description.pixelformat)) {
        add_sizes(description.pixelformat, *pixel_format, list);
      }
    }
    // EINVAL is how the driver marks the end of the list. errno here comes from the
    // VIDIOC_ENUM_FMT call that ended the loop, not from the size and rate queries made inside it.
    if (errno != EINVAL) {
      return tl::unexpected(failure("cannot list the camera's formats"));
    }
    return list;
  }

  tl::expected<FrameLayout, std::string> set_format(const CaptureFormat& format) override {
    v4l2_format wanted{};
    wanted.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    wanted.fmt.pix.width = format.width;
    wanted.fmt.pix.height = format.height;
    wanted.fmt.pix.pixelformat = fourcc_of(format.pixel_format);
    wanted.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd_.get(), VIDIOC_S_FMT, &wanted) < 0) {
      return tl::unexpected(failure("cannot set the camera's format"));
    }
    // VIDIOC_S_FMT can succeed after changing the values to ones the driver supports, so the
    // result is compared with the request; otherwise frames would be read with the wrong size or
    // pixel format.
    if (wanted.fmt.pix.width != format.width || wanted.fmt.pix.height != format.height ||
        wanted.fmt.pix.pixelformat != fourcc_of(format.pixel_format)) {
      return tl::unexpected(std::string("the camera adjusted the format"));
    }
    v4l2_streamparm rate{};
    rate.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A driver that cannot set the rate is no error; the camera then runs at its own rate.
    if (xioctl(fd_.get(), VIDIOC_G_PARM, &rate) == 0 &&
        (rate.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
      // The driver takes seconds per frame, the inverse of the rate: 30 fps becomes 1/30.
      rate.parm.capture.timeperframe = {1, format.fps};
      if (xioctl(fd_.get(), VIDIOC_S_PARM, &rate) < 0) {
        return tl::unexpected(failure("cannot set the camera's frame rate"));
      }
    }
    // Both numbers are the driver's own, since rows may carry padding beyond the visible pixels.
    return FrameLayout{wanted.fmt.pix.bytesperline, wanted.fmt.pix.sizeimage};
  }

  tl::expected<void, std::string> start() override {
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_.get(), VIDIOC_REQBUFS, &request) < 0 || request.count == 0) {
      return tl::unexpected(failure("cannot get the camera's buffers"));
    }
    for (std::uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buffer = capture_buffer(i);
      if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &buffer) < 0) {
        return tl::unexpected(failure("cannot query a camera buffer"));
      }
      MappedBuffer mapped;
      mapped.length = buffer.length;
      // The offset from VIDIOC_QUERYBUF tells the driver which buffer to map. Read access is
      // enough, as frames are only copied out.
      mapped.start =
          ::mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, fd_.get(), buffer.m.offset);
      if (mapped.start == MAP_FAILED) {
        return tl::unexpected(failure("cannot map a camera buffer"));
      }
      // Stored before queuing, so that if a later step fails the destructor still unmaps it.
      buffers_.push_back(mapped);
      if (xioctl(fd_.get(), VIDIOC_QBUF, &buffer) < 0) {
        return tl::unexpected(failure("cannot queue a camera buffer"));
      }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) < 0) {
      return tl::unexpected(failure("cannot start the camera's stream"));
    }
    // Set only once the stream runs, so the destructor does not stop one that never started.
    streaming_ = true;
    return {};
  }

  tl::expected<std::vector<std::uint8_t>, std::string> read_frame(
      std::chrono::milliseconds timeout) override {
    // The descriptor is non-blocking, so the waiting happens in poll rather than in VIDIOC_DQBUF.
    pollfd ready{fd_.get(), POLLIN, 0};
    int polled;
    do {
      polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) {
      return tl::unexpected(std::string("timed out waiting for a frame"));
    }
    if (polled < 0) {
      return tl::unexpected(failure("cannot wait for a frame"));
    }
    // The index 0 is a placeholder; VIDIOC_DQBUF overwrites it with the index of the filled
    // buffer.
    v4l2_buffer buffer = capture_buffer(0);
    if (xioctl(fd_.get(), VIDIOC_DQBUF, &buffer) < 0) {
      return tl::unexpected(failure("cannot take a frame"));
    }
    // Starts as the error and is replaced only if the checks below pass, so that a damaged frame's
    // buffer still goes back to the driver.
    tl::expected<std::vector<std::uint8_t>, std::string> frame =
        tl::unexpected(std::string("the camera gave a damaged frame"));
    // The index and byte count are checked against the mapping before the copy, which would
    // otherwise read out of bounds.
    if (buffer.index < buffers_.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR) &&
        buffer.bytesused <= buffers_[buffer.index].length) {
      const auto* start = static_cast<const std::uint8_t*>(buffers_[buffer.index].start);
      frame = std::vector<std::uint8_t>(start, start + buffer.bytesused);
    }
    // Queued only after the copy, since the driver may refill the buffer from here on. Buffers not
    // returned would run out and the stream would stall.
    if (xioctl(fd_.get(), VIDIOC_QBUF, &buffer) < 0) {
      std::string why = failure("cannot give a buffer back to the camera");
      // The copy is a picture of the user that nobody will look at now.
      if (frame && !frame->empty()) {
        ::explicit_bzero(frame->data(), frame->size());
      }
      return tl::unexpected(why);
    }
    return frame;
  }

  tl::expected<void, std::string> stop() override {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Cleared before the call, so the destructor does not try again after a failure here.
    streaming_ = false;
    if (xioctl(fd_.get(), VIDIOC_STREAMOFF, &type) < 0) {
      return tl::unexpected(failure("cannot stop the camera's stream"));
    }
    return {};
  }

 private:
  static v4l2_buffer capture_buffer(std::uint32_t index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    return buffer;
  }

  // Adds every size of one pixel format with every rate of that size. A
  // stepwise range of sizes or rates counts by its largest size and highest
  // rate.
  void add_sizes(std::uint32_t fourcc, PixelFormat pixel_format,
                 std::vector<CaptureFormat>& list) const {
    v4l2_frmsizeenum size{};
    size.pixel_format = fourcc;
    for (; xioctl(fd_.get(), VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add_rates(fourcc, pixel_format, size.discrete.width, size.discrete.height, list);
      } else {
        add_rates(fourcc, pixel_format, size.stepwise.max_width, size.stepwise.max_height, list);
        // A range is described by a single entry, so there is no next index to ask for.
        break;
      }
    }
  }

  // A size for which the driver lists no intervals adds nothing to `list`.
  void add_rates(std::uint32_t fourcc, PixelFormat pixel_format, std::uint32_t width,
                 std::uint32_t height, std::vector<CaptureFormat>& list) const {
    v4l2_frmivalenum interval{};
    interval.pixel_format = fourcc;
    interval.width = width;
    interval.height = height;
    for (; xioctl(fd_.get(), VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
      if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        list.push_back({width, height, fps_of(interval.discrete), pixel_format});
      } else {
        // The shortest interval gives the highest rate: a range from 1/60 to 1/5 second is listed
        // as 60.
        list.push_back({width, height, fps_of(interval.stepwise.min), pixel_format});
        break;
      }
    }
  }

  // Every entry holds a successful mapping, because start stores none that failed; clearing the
  // list prevents a second munmap.
  void release_buffers() {
    for (const MappedBuffer& mapped : buffers_) {
      ::munmap(mapped.start, mapped.length);
    }
    buffers_.clear();
  }

  UniqueFd fd_;
  std::vector<MappedBuffer> buffers_;
  bool streaming_ = false;
};

}  // namespace

tl::expected<std::unique_ptr<CameraDevice>, std::string> open_first_camera() {
  for (const std::string& node : video_nodes()) {
    // V4L2 needs read and write access even for capture. A node that cannot be opened is passed
    // over, so the next one gets its chance.
    UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISCHR(info.st_mode)) {
      continue;
    }
    // A single camera can expose several nodes, some without image capture, so the search goes on
    // until one qualifies.
    if (is_video_capture(fd.get())) {
      return std::make_unique<V4l2Camera>(std::move(fd));
    }
  }
  return tl::unexpected(std::string("no video capture device"));
}

}  // namespace tarnwick_platform
