/*
 * Turns pinned model files into runnable Plans and prepares camera frames as model input.
 * load_models takes each wanted model through read_pinned_model, which checks its digest, and
 * load_onnx_plan, which builds an ONNX Runtime session and compares its first input with the
 * expected type and shape. Plan::run then wraps the pixels in a tensor, runs the session and
 * copies the outputs out. Sessions share one environment for the whole process. Engine statuses
 * become error texts through checked(), and engine objects are held in OrtPtr, so an early return
 * releases them.
 */
#include "desktop/verifier/models.h"

#include <fcntl.h>
#include <onnxruntime_c_api.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/unique_fd.h"

#if defined(__SANITIZE_ADDRESS__)
// The engine keeps a few bytes of its one-time environment setup for the
// life of the process; that is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n";
}
#endif

namespace tarnwick_verifier {
namespace {

// Far above any model this program uses; a larger file is not a model of
// ours, and reading it whole would only exhaust memory.
constexpr off_t kMaxModelBytes = off_t{512} << 20;

// The engine's functions are members of this table, fetched once and kept for the life of the
// process.
const OrtApi& ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

// The engine's log goes nowhere: the app reads the one line this program
// prints, and anything else on its output would take that line's place.
void discard_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// The release functions are pointers inside the API table, known only at run time. The template
// therefore names the table's member, and the deleter looks the function up when it runs.
template <typename T, void (*OrtApi::*Release)(T*)>
struct OrtDeleter {
  void operator()(T* object) const {
    if (object) {
      (ort().*Release)(object);
    }
  }
};
template <typename T, void (*OrtApi::*Release)(T*)>
using OrtPtr = std::unique_ptr<T, OrtDeleter<T, Release>>;

using EnvPtr = OrtPtr<OrtEnv, &OrtApi::ReleaseEnv>;
using SessionPtr = OrtPtr<OrtSession, &OrtApi::ReleaseSession>;
using OptionsPtr = OrtPtr<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using TypeInfoPtr = OrtPtr<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>;
using ShapeInfoPtr = OrtPtr<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;
using ValuePtr = OrtPtr<OrtValue, &OrtApi::ReleaseValue>;
using MemoryInfoPtr = OrtPtr<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;

// The status's message as a failure, or success; releases the status.
tl::expected<void, std::string> checked(OrtStatus* status) {
  if (!status) {
    return {};
  }
  // Copied before the release, because the message belongs to the status.
  std::string message = ort().GetErrorMessage(status);
  ort().ReleaseStatus(status);
  return tl::unexpected(std::move(message));
}

// Makes the environment on the first call only. A failure is kept and given again to later callers
// without another attempt. The static pointer keeps ownership, so callers must not release what
// they get.
tl::expected<OrtEnv*, std::string> shared_env() {
  static EnvPtr env;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    OrtEnv* made = nullptr;
    auto created = checked(ort().CreateEnvWithCustomLogger(
        discard_log, nullptr, ORT_LOGGING_LEVEL_FATAL, "tarnwick-verifier", &made));
    env.reset(made);
    if (!created) {
      failure = created.error();
    }
  });
  if (!env) {
    return tl::unexpected(failure);
  }
  return env.get();
}

ONNXTensorElementDataType onnx_type(ElementType type) {
  return type == ElementType::kInt32 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32
                                     : ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
}

std::string_view type_name(ElementType type) {
  return type == ElementType::kInt32 ? "int32" : "uint8";
}

// One thread, run in sequence: the program does its work on its main thread.
// `free_dimensions` names the input's free dimensions and their fixed size.
tl::expected<OptionsPtr, std::string> session_options(
    const std::vector<std::pair<std::string, std::int64_t>>& free_dimensions) {
  OrtSessionOptions* made = nullptr;
  if (auto created = checked(ort().CreateSessionOptions(&made)); !created) {
    return tl::unexpected(created.error());
  }
  OptionsPtr options(made);
  // Each and_then runs only if the step before it succeeded, so `configured` holds the first
  // failure, and the loop below then adds nothing more.
  auto configured =
      checked(ort().SetIntraOpNumThreads(options.get(), 1))
          .and_then([&] { return checked(ort().SetInterOpNumThreads(options.get(), 1)); })
          .and_then(
              [&] { return checked(ort().SetSessionExecutionMode(options.get(), ORT_SEQUENTIAL)); })
          .and_then([&] {
            return checked(ort().SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL));
          });
  for (const auto& dimension : free_dimensions) {
    configured = configured.and_then([&] {
      return checked(ort().AddFreeDimensionOverrideByName(options.get(), dimension.first.c_str(),
                                                          dimension.second));
    });
  }
  if (!configured) {
    return tl::unexpected(configured.error());
  }
  return options;
}

tl::expected<SessionPtr, std::string> make_session(std::span<const std::uint8_t> bytes,
                                                   const OrtSessionOptions& options) {
  auto env = shared_env();
  if (!env) {
    return tl::unexpected(env.error());
  }
  OrtSession* made = nullptr;
  auto created =
      checked(ort().CreateSessionFromArray(*env, bytes.data(), bytes.size(), &options, &made));
  // Takes ownership before the check, so whatever the call made is released on failure as well.
  SessionPtr session(made);
  if (!created) {
    return tl::unexpected(created.error());
  }
  return session;
}

// The names of the session's inputs (by index < count) or outputs.
tl::expected<std::vector<std::string>, std::string> names_of(const OrtSession& session,
                                                             bool inputs) {
  std::size_t count = 0;
  auto counted = checked(inputs ? ort().SessionGetInputCount(&session, &count)
                                : ort().SessionGetOutputCount(&session, &count));
  if (!counted) {
    return tl::unexpected(counted.error());
  }
  OrtAllocator* allocator = nullptr;
  if (auto got = checked(ort().GetAllocatorWithDefaultOptions(&allocator)); !got) {
    return tl::unexpected(got.error());
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    auto named = checked(inputs ? ort().SessionGetInputName(&session, i, allocator, &name)
                                : ort().SessionGetOutputName(&session, i, allocator, &name));
    if (!named) {
      return tl::unexpected(named.error());
    }
    // The engine allocated the name, so it is copied first and then given back to the same
    // allocator.
    names.emplace_back(name);
    (void)checked(ort().AllocatorFree(allocator, name));
  }
  return names;
}

// Checks the first input against `fact`; gives the free dimensions that have
// a name, each with the size the fact fixes for it.
tl::expected<std::vector<std::pair<std::string, std::int64_t>>, std::string> match_input(
    const OrtSession& session, const InputFact& fact) {
  OrtTypeInfo* made = nullptr;
  if (auto got = checked(ort().SessionGetInputTypeInfo(&session, 0, &made)); !got) {
    return tl::unexpected(got.error());
  }
  TypeInfoPtr type_info(made);
  // Points into type_info and is not released separately; it stays null when the input is
  // something other than a tensor.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (!checked(ort().CastTypeInfoToTensorInfo(type_info.get(), &tensor)) || !tensor) {
    return tl::unexpected(std::string("the first input is not a tensor"));
  }
  ONNXTensorElementDataType type{};
  std::size_t rank = 0;
  auto read = checked(ort().GetTensorElementType(tensor, &type)).and_then([&] {
    return checked(ort().GetDimensionsCount(tensor, &rank));
  });
  if (!read) {
    return tl::unexpected(read.error());
  }
  if (type != onnx_type(fact.type)) {
    return tl::unexpected("the first input is not of type " + std::string(type_name(fact.type)));
  }
  // Must come before the dimensions are read: the engine writes `rank` entries into arrays that
  // hold four.
  if (rank != fact.shape.size()) {
    return tl::unexpected(std::string("the first input does not have four dimensions"));
  }
  std::array<std::int64_t, 4> dimensions{};
  std::array<const char*, 4> symbols{};
  auto shaped = checked(ort().GetDimensions(tensor, dimensions.data(), rank)).and_then([&] {
    return checked(ort().GetSymbolicDimensions(tensor, symbols.data(), rank));
  });
  if (!shaped) {
    return tl::unexpected(shaped.error());
  }
  std::vector<std::pair<std::string, std::int64_t>> free_dimensions;
  for (std::size_t i = 0; i < rank; ++i) {
    // A free dimension is reported as a negative number and passes here; a fixed one must match
    // exactly.
    if (dimensions[i] >= 0 && dimensions[i] != fact.shape[i]) {
      return tl::unexpected("the first input's dimension " + std::to_string(i) + " is " +
                            std::to_string(dimensions[i]) + ", not " +
                            std::to_string(fact.shape[i]));
    }
    // With a first dimension of -1 named "batch" and a fact of 1, the result holds {"batch", 1}. A
    // free dimension without a name cannot be overridden by name, so it is accepted and stays
    // free. The name is copied into a string because it belongs to type_info, which is released on
    // return.
    if (dimensions[i] < 0 && symbols[i] && *symbols[i]) {
      free_dimensions.emplace_back(symbols[i], fact.shape[i]);
    }
  }
  return free_dimensions;
}

tl::expected<Output, std::string> read_output(const OrtValue& value) {
  OrtTensorTypeAndShapeInfo* made = nullptr;
  if (auto got = checked(ort().GetTensorTypeAndShape(&value, &made)); !got) {
    return tl::unexpected(got.error());
  }
  ShapeInfoPtr info(made);
  ONNXTensorElementDataType type{};
  std::size_t count = 0;
  auto read = checked(ort().GetTensorElementType(info.get(), &type)).and_then([&] {
    return checked(ort().GetTensorShapeElementCount(info.get(), &count));
  });
  if (!read) {
    return tl::unexpected(read.error());
  }
  Output output;
  // Another element type is no error: the output comes back without values, so the outputs after
  // it keep their index.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return output;
  }
  void* data = nullptr;
  if (auto got = checked(ort().GetTensorMutableData(const_cast<OrtValue*>(&value), &data)); !got) {
    return tl::unexpected(got.error());
  }
  output.is_f32 = true;
  const auto* floats = static_cast<const float*>(data);
  // Copied because the tensor's memory goes away with its OrtValue, which Plan::run releases when
  // it returns.
  output.values.assign(floats, floats + count);
  return output;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Two lower-case digits per byte, high half first: 0xa3 becomes "a3". Pinned digests must be
  // lower case as well, since they are compared as text.
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

// The whole regular file, or nothing: a FIFO, a device or an outsized file
// is not a model.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; fstat then turns
  // it away. The type and size come from the open descriptor, so they describe the very file that
  // is read.
  tarnwick_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > kMaxModelBytes) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  // A read may give fewer bytes than asked for, so it repeats until the size from fstat is
  // reached.
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means that the file ended before that size, for example because it was cut short
    // meanwhile; a partial model is refused.
    if (got <= 0) {
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

// The pixels widened for a model that takes 32-bit integers: a picture of
// the user as much as the frame, so wiped on every way out of a run.
struct WidenedPixels {
  std::vector<std::int32_t> values;

  WidenedPixels() = default;
  WidenedPixels(const WidenedPixels&) = delete;
  WidenedPixels& operator=(const WidenedPixels&) = delete;
  ~WidenedPixels() {
    if (!values.empty()) {
      ::explicit_bzero(values.data(), values.size() * sizeof(std::int32_t));
    }
  }
};

}  // namespace

// Defined here so that the header needs no engine types. `fact` is the expected input that
// Plan::run sizes its tensor by, and the names are kept because the engine takes inputs and
// outputs by name.
struct Plan::Session {
  SessionPtr session;
  InputFact fact;
  std::string input_name;
  std::vector<std::string> output_names;
};

Plan::Plan(std::unique_ptr<Session> session) : session_(std::move(session)) {}
Plan::Plan(Plan&&) noexcept = default;
Plan& Plan::operator=(Plan&&) noexcept = default;
// Defaulted here, like the moves, because destroying the unique_ptr needs the complete Session
// type.
Plan::~Plan() = default;

const InputFact& Plan::input() const {
  return session_->fact;
}

// Needs one byte per tensor element: a shape of {1, 2, 2, 3} takes exactly 12 bytes. The outputs
// come back in the order of the session's output names. A Plan that was moved from has no session
// and must not be run.
tl::expected<std::vector<Output>, std::string> Plan::run(std::span<const std::uint8_t> rgb) const {
  const InputFact& fact = session_->fact;
  std::size_t elements = 1;
  for (std::int64_t dimension : fact.shape) {
    elements *= static_cast<std::size_t>(dimension);
  }
  if (rgb.size() != elements) {
    return tl::unexpected(std::string("the input has the wrong size"));
  }
  // Declared before the tensor that may point into it, so it is destroyed, and wiped, after that
  // tensor.
  WidenedPixels widened;
  // The engine's call takes a mutable pointer and does not copy the data, so the buffer behind it
  // must live until the run is over.
  void* data = const_cast<std::uint8_t*>(rgb.data());
  std::size_t bytes = rgb.size();
  if (fact.type == ElementType::kInt32) {
    // One 32-bit integer per byte with the same value, so 12 bytes of pixels become 48 bytes of
    // tensor data.
    widened.values.assign(rgb.begin(), rgb.end());
    data = widened.values.data();
    bytes = widened.values.size() * sizeof(std::int32_t);
  }
  OrtMemoryInfo* memory_made = nullptr;
  if (auto got =
          checked(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_made));
      !got) {
    return tl::unexpected(got.error());
  }
  MemoryInfoPtr memory(memory_made);
  OrtValue* input_made = nullptr;
  if (auto got = checked(ort().CreateTensorWithDataAsOrtValue(memory.get(), data, bytes,
                                                              fact.shape.data(), fact.shape.size(),
                                                              onnx_type(fact.type), &input_made));
      !got) {
    return tl::unexpected(got.error());
  }
  ValuePtr input(input_made);

  std::vector<const char*> output_names;
  for (const std::string& name : session_->output_names) {
    output_names.push_back(name.c_str());
  }
  // Null entries ask the engine to allocate the outputs itself.
  std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
  const char* input_name = session_->input_name.c_str();
  const OrtValue* inputs[] = {input.get()};
  auto ran = checked(ort().Run(session_->session.get(), nullptr, &input_name, inputs, 1,
                               output_names.data(), output_names.size(), raw_outputs.data()));
  // Wrapped before the result of the run is looked at, so outputs that a failed run left behind
  // are released too.
  std::vector<ValuePtr> values;
  for (OrtValue* value : raw_outputs) {
    values.emplace_back(value);
  }
  if (!ran) {
    return tl::unexpected(ran.error());
  }
  std::vector<Output> outputs;
  for (const ValuePtr& value : values) {
    if (!value) {
      return tl::unexpected(std::string("the model gave no value for an output"));
    }
    auto output = read_output(*value);
    if (!output) {
      return tl::unexpected(output.error());
    }
    outputs.push_back(std::move(*output));
  }
  return outputs;
}

PinnedModels pinned_models(std::string pose_digest, std::string detector_digest) {
  return {{"movenet_singlepose_lightning.onnx", std::move(pose_digest)},
          {"ssd_mobilenet_v1_coco.onnx", std::move(detector_digest)}};
}

std::filesystem::path models_folder_beside(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) {
    return {};
  }
  return executable.parent_path() / "models";
}

// The digest is computed over the same bytes that are returned, not over a second read, so a file
// replaced afterwards cannot slip in between check and use. The length of the pin is checked
// before the file is touched.
tl::expected<std::vector<std::uint8_t>, std::string> read_pinned_model(
    const std::filesystem::path& folder, const PinnedModel& model) {
  constexpr std::size_t kDigestLength = 64;
  if (model.digest.size() != kDigestLength) {
    return tl::unexpected("model " + model.file_name + " has no pinned hash (spike E)");
  }
  auto bytes = read_whole(folder / model.file_name);
  if (!bytes) {
    return tl::unexpected("missing model " + model.file_name);
  }
  if (sha256_hex(*bytes) != model.digest) {
    return tl::unexpected("tampered model: " + model.file_name);
  }
  return std::move(*bytes);
}

// Builds the session once to learn its input, and a second time only if that input has named free
// dimensions. Every failure gets the same prefix in front of its reason.
tl::expected<Plan, std::string> load_onnx_plan(std::span<const std::uint8_t> bytes,
                                               const InputFact& fact) {
  auto incompatible = [](const std::string& reason) {
    return tl::unexpected("modelo no compatible: " + reason);
  };
  auto options = session_options({});
  if (!options) {
    return incompatible(options.error());
  }
  auto session = make_session(bytes, **options);
  if (!session) {
    return incompatible(session.error());
  }
  auto input_names = names_of(**session, true);
  if (!input_names) {
    return incompatible(input_names.error());
  }
  if (input_names->empty()) {
    return incompatible("the model has no input");
  }
  auto free_dimensions = match_input(**session, fact);
  if (!free_dimensions) {
    return incompatible(free_dimensions.error());
  }
  if (!free_dimensions->empty()) {
    // Made again with the free dimensions fixed, so that the engine plans
    // for the one shape every frame has.
    auto fixed_options = session_options(*free_dimensions);
    if (!fixed_options) {
      return incompatible(fixed_options.error());
    }
    // The first session is released only when this assignment replaces it, so both exist for a
    // moment. The input names read from it are copies and stay valid for the new one, which is
    // made from the same bytes.
    session = make_session(bytes, **fixed_options);
    if (!session) {
      return incompatible(session.error());
    }
  }
  auto output_names = names_of(**session, false);
  if (!output_names) {
    return incompatible(output_names.error());
  }
  auto planned = std::make_unique<Plan::Session>();
  planned->session = std::move(*session);
  planned->fact = fact;
  planned->input_name = input_names->front();
  planned->output_names = std::move(*output_names);
  return Plan(std::move(planned));
}

// Loads the pose model first and stops at the first failure, in which case nothing is returned,
// not even a model that did load. A model that is not wanted is neither read nor checked.
tl::expected<ModelSet, std::string> load_models(const std::filesystem::path& folder,
                                                const PinnedModels& pins, bool want_pose,
                                                bool want_detector) {
  auto load = [&](const PinnedModel& model, const InputFact& fact) {
    return read_pinned_model(folder, model).and_then([&](const std::vector<std::uint8_t>& bytes) {
      return load_onnx_plan(bytes, fact);
    });
  };
  ModelSet models;
  if (want_pose) {
    // The shape is batch, height, width and channels: one square RGB picture.
    auto plan = load(pins.pose, {ElementType::kInt32, {1, kPoseInputSize, kPoseInputSize, 3}});
    if (!plan) {
      return tl::unexpected(plan.error());
    }
    models.pose = std::move(*plan);
  }
  if (want_detector) {
    auto plan =
        load(pins.detector, {ElementType::kUint8, {1, kDetectorInputSize, kDetectorInputSize, 3}});
    if (!plan) {
      return tl::unexpected(plan.error());
    }
    models.detector = std::move(*plan);
  }
  return models;
}

// The span points into `outputs`, which must outlive it. None means that the index is past the end
// or the output is not made of floats.
std::optional<std::span<const float>> output_as_f32(const std::vector<Output>& outputs,
                                                    std::size_t index) {
  if (index >= outputs.size() || !outputs[index].is_f32) {
    return std::nullopt;
  }
  return std::span<const float>(outputs[index].values);
}

// Scales each axis on its own, so a frame that is not square is squeezed rather than cropped or
// padded.
std::optional<RgbFrame> resize_nearest_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t size) {
  // Divides instead of multiplying width by height by 3, so large sizes cannot overflow. For
  // 640x480 and 921600 bytes it gives 480 rows and passes; one byte less gives 479 and is refused.
  // The zero tests come first because width is a divisor.
  if (width == 0 || height == 0 || rgb.size() / 3 / width < height) {
    return std::nullopt;
  }
  RgbFrame out(size, size);
  auto* target = out.pixels().data();
  for (std::uint64_t y = 0; y < size; ++y) {
    // Rounds down to a source row: from 480 rows to 192, row 1 reads row 2 and row 191 reads row
    // 477. The 64-bit arithmetic keeps the product from wrapping.
    std::uint64_t sy = std::min<std::uint64_t>(y * height / size, height - 1);
    for (std::uint64_t x = 0; x < size; ++x) {
      std::uint64_t sx = std::min<std::uint64_t>(x * width / size, width - 1);
      const auto* source = rgb.data() + (sy * width + sx) * 3;
      *target++ = source[0];
      *target++ = source[1];
      *target++ = source[2];
    }
  }
  return out;
}

// Gives none when no frame could be read or decoded, and the reason is dropped. The full-size
// frame is wiped as soon as the scaled copy exists, so only that copy leaves this function.
std::optional<RgbFrame> next_model_input(Camera& camera, std::uint32_t size) {
  auto frame = camera.read_rgb();
  if (!frame) {
    return std::nullopt;
  }
  auto input = resize_nearest_rgb(frame->pixels(), frame->width(), frame->height(), size);
  frame->wipe();
  return input;
}

}  // namespace tarnwick_verifier
