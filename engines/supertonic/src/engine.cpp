// The engine: ONNX Runtime loaded once per process from the data folder, the four sessions, and
// the synthesis that runs them (duration, text encoding, five denoising steps, vocoder).
#include <dlfcn.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "ort_api.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/supertonic/supertonic.hpp"

namespace vantrel::supertonic {
namespace fs = std::filesystem;
using namespace ort;

namespace {

constexpr std::string_view kLog = "supertonic";
constexpr char kEnvName[] = "vantrel-read-aloud";
// Upper bound for the threads of one session, and the value used when the process's CPU set cannot
// be read.
constexpr int kMaxThreads = 4;
// The position in this list is the session number passed to Impl::run: 0 predicts the duration, 1
// encodes the text, 2 denoises, 3 is the vocoder. A change of order has to be followed in
// synthesize_samples.
constexpr const char* kModels[] = {"duration_predictor.onnx", "text_encoder.onnx", "vector_estimator.onnx",
                                   "vocoder.onnx"};

// The process's runtime: the library, its table and the one environment. Set once, never undone
// (sessions of any engine may still use it).
struct Runtime {
    std::mutex mu;
    // Set once init_runtime has returned, whether it worked or not, so later loads reuse the
    // outcome instead of trying again.
    bool attempted = false;
    std::string failure;  // the recorded initialisation error, empty on success
    Api api{};
    OrtEnv* env = nullptr;
    std::string version;
};

Runtime& runtime() {
    static Runtime* r = new Runtime;  // never destroyed: the library stays loaded until exit
    return *r;
}

// Reads the table without the lock. That holds because load_engine passes ensure_runtime before
// its first call through it, and nothing writes the table afterwards.
const Api& api() { return runtime().api; }

// Throws the runtime's message of a failed call.
void check(OrtStatus* status) {
    if (!status) return;
    // The text belongs to the status, so it is copied before the status is released.
    std::string msg = api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    throw SupertonicError::onnx(msg);
}

// Compares numbers, not text: "1.9.0" gives minor 9 and is refused, "1.31.1" gives 31 and passes,
// and so does "2.0". A null or unreadable version is refused.
bool at_least_1_17(const char* version) {
    unsigned major = 0, minor = 0;
    if (!version || std::sscanf(version, "%u.%u", &major, &minor) != 2) return false;
    return major > 1 || (major == 1 && minor >= 17);
}

// Loads the library and creates the environment; answers the error text, empty on success.
std::string init_runtime(Runtime& r, const fs::path& library) {
    // RTLD_NOW resolves the symbols here, so a library with missing ones fails at load and not in
    // the middle of a synthesis. RTLD_LOCAL keeps its symbols out of later lookups by other
    // libraries.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return why ? why : library.string() + ": cannot be loaded";
    }
    auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
    if (!get_base) return library.string() + ": OrtGetApiBase is not exported";
    const OrtApiBase* base = get_base();
    const char* version = base ? base->GetVersionString() : nullptr;
    if (!at_least_1_17(version))
        return fmt::format("{}: version {} is older than 1.17", library.string(), version ? version : "unknown");
    // `base` and `version` cannot be null here: a null base leaves a null version, which the check
    // above has already turned away.
    const void* const* table = base->GetApi(kApiLevel);
    if (!table) return fmt::format("{}: version {} does not offer API level {}", library.string(), version, kApiLevel);
    // The table must be filled before CreateEnv, which is itself called through it.
    bind(r.api, table);
    OrtStatus* st = r.api.CreateEnv(kLogWarning, kEnvName, &r.env);
    if (st) {
        // Handled here and not through check, because this function answers its errors as text.
        // ensure_runtime records that text and throws it with the usual prefix.
        std::string msg = r.api.GetErrorMessage(st);
        r.api.ReleaseStatus(st);
        return msg;
    }
    r.version = version;
    logging::info(kLog, "load_engine: ONNX Runtime {} loaded from {}", r.version, library.string());
    return {};
}

// Initialises the runtime once per process. A library file that is not there yet is reported but
// not recorded, so an install that puts it in place later in the same process can use it.
void ensure_runtime(const fs::path& library) {
    Runtime& r = runtime();
    // Held through the whole initialisation, so threads that load at the same moment wait and then
    // see the one outcome.
    std::lock_guard lk(r.mu);
    // After the first attempt `library` is no longer looked at: a load from a second data folder
    // runs on the library taken from the first.
    if (!r.attempted) {
        struct stat st {};
        if (::stat(library.c_str(), &st) != 0 && errno == ENOENT)
            throw SupertonicError::onnx(library.string() + ": cannot open shared object file: No such file or directory");
        r.failure = init_runtime(r, library);
        r.attempted = true;
        if (!r.failure.empty()) logging::warn(kLog, "load_engine: {}", r.failure);
    }
    if (!r.failure.empty()) throw SupertonicError::onnx(r.failure);
    if (!r.env) throw SupertonicError::onnx("the ONNX Runtime library is not loaded");
}

int thread_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return kMaxThreads;
    // Counts the CPUs this process may run on, not those of the machine: 2 allowed CPUs give 2
    // threads, 16 give 4.
    return std::clamp(CPU_COUNT(&set), 1, kMaxThreads);
}

struct ValueDeleter {
    void operator()(OrtValue* v) const { api().ReleaseValue(v); }
};
using Value = std::unique_ptr<OrtValue, ValueDeleter>;

// `overflow` is only ever raised, never cleared, so one flag can cover a chain of products and be
// tested at the end. After an overflow the result is the wrapped value and must not be used.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, bool& overflow) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) overflow = true;
    return r;
}

}  // namespace

// Filled step by step by load_engine. The handles start as null and the destructor releases only
// those that were created, so a load that throws halfway leaks none of them.
struct Engine::Impl {
    Config config;
    std::vector<std::int64_t> indexer;
    std::array<OrtSession*, 4> sessions{};
    std::vector<std::vector<std::string>> inputs;
    OrtMemoryInfo* memory = nullptr;

    ~Impl() {
        for (OrtSession* s : sessions)
            if (s) api().ReleaseSession(s);
        if (memory) api().ReleaseMemoryInfo(memory);
    }

    // A tensor over `data`, which must outlive the value.
    template <class T>
    Value tensor(std::vector<T>& data, const std::vector<std::int64_t>& shape) {
        OrtValue* v = nullptr;
        // Only float and std::int64_t are meant as T; any type other than float is labelled as
        // 64-bit integers.
        const ElementType type = std::is_same_v<T, float> ? kFloat : kInt64;
        check(api().CreateTensorWithDataAsOrtValue(memory, data.data(), data.size() * sizeof(T), shape.data(),
                                                   shape.size(), type, &v));
        return Value(v);
    }

    // Runs the session numbered `model` and asks for a single output. Inputs are matched by name,
    // so their order in the list is free, but the names must be those the model declares.
    Value run(std::size_t model, std::initializer_list<std::pair<const char*, const OrtValue*>> inputs_in_order,
              const char* output) {
        std::vector<const char*> names;
        std::vector<const OrtValue*> values;
        for (const auto& [n, v] : inputs_in_order) {
            names.push_back(n);
            values.push_back(v);
        }
        // A null output tells the runtime to allocate the tensor itself; the returned Value then
        // owns it.
        OrtValue* out = nullptr;
        check(api().Run(sessions[model], nullptr, names.data(), values.data(), values.size(), &output, 1, &out));
        return Value(out);
    }
};

namespace {

// A float output's values, and its shape when asked for.
std::vector<float> read_floats(OrtValue* value, const char* name, std::vector<std::int64_t>* shape = nullptr) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    check(api().GetTensorTypeAndShape(value, &info));
    // Releases the shape information on every way out, including the throws below.
    std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> guard(
        info, [](OrtTensorTypeAndShapeInfo* i) { api().ReleaseTensorTypeAndShapeInfo(i); });
    ElementType type = kUndefined;
    check(api().GetTensorElementType(info, &type));
    // The data pointer fetched below is untyped, so the element type has to be settled before it
    // is read as float.
    if (type != kFloat) throw SupertonicError::onnx(fmt::format("the output `{}` is not a float tensor", name));
    std::size_t count = 0;
    check(api().GetTensorShapeElementCount(info, &count));
    if (shape) {
        // The rank comes first because GetDimensions fills a vector that must already have that
        // size.
        std::size_t rank = 0;
        check(api().GetDimensionsCount(info, &rank));
        shape->assign(rank, 0);
        check(api().GetDimensions(info, shape->data(), rank));
    }
    void* data = nullptr;
    check(api().GetTensorMutableData(value, &data));
    const float* f = static_cast<const float*>(data);
    // The data belongs to `value`, so the answer is a copy that stays valid after the tensor is
    // released.
    return std::vector<float>(f, f + count);
}

// The style component's shape, which must describe exactly its values (the runtime itself would
// accept a shape of fewer values and ignore the rest).
std::vector<std::int64_t> style_shape(const StyleComponent& c, const char* name) {
    std::vector<std::int64_t> shape;
    // Starting at 1, a shape of [1, 8, 16] calls for exactly 128 values, and an empty shape for a
    // single one.
    std::uint64_t product = 1;
    bool overflow = false;
    for (std::uint64_t d : c.dims) {
        // A dimension beyond the signed range would turn negative in the cast below, so it counts
        // as an overflow.
        if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) overflow = true;
        product = checked_mul(product, d, overflow);
        shape.push_back(static_cast<std::int64_t>(d));
    }
    if (overflow || product != c.data.size()) {
        std::string dims;
        for (std::uint64_t d : c.dims) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
        throw SupertonicError::onnx(fmt::format("the shape [{}] of `{}` does not hold its {} values", dims, name,
                                                c.data.size()));
    }
    return shape;
}

}  // namespace

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;
const Config& Engine::config() const noexcept { return impl_->config; }
const std::vector<std::int64_t>& Engine::indexer() const noexcept { return impl_->indexer; }
const std::vector<std::vector<std::string>>& Engine::session_inputs() const noexcept { return impl_->inputs; }

fs::path runtime_library_path(const fs::path& data_folder) { return data_folder / "libonnxruntime.so"; }

std::optional<std::string> runtime_version() {
    Runtime& r = runtime();
    std::lock_guard lk(r.mu);
    if (!r.env) return std::nullopt;
    return r.version;
}

std::unique_ptr<Engine> load_engine(const fs::path& data_folder) {
    // Has to come first: it fills the function table that every runtime call below goes through.
    ensure_runtime(runtime_library_path(data_folder));
    const int threads = thread_count();
    const fs::path onnx = data_folder / "onnx";

    auto impl = std::make_unique<Engine::Impl>();
    const fs::path config_path = onnx / "tts.json";
    impl->config = read_config(config_path);
    const Config& c = impl->config;
    bool overflow = false;
    // Both products are checked once here, so that compute_lengths can multiply them unchecked and
    // divide by the chunk.
    const std::uint64_t chunk = checked_mul(c.base_chunk_size, c.chunk_compress_factor, overflow);
    checked_mul(c.latent_dim, c.chunk_compress_factor, overflow);
    if (chunk == 0 || overflow)
        throw SupertonicError::bad_model_file(
            config_path, "base_chunk_size × chunk_compress_factor and latent_dim × chunk_compress_factor must be "
                         "positive 64-bit numbers");
    impl->indexer = read_indexer(onnx / "unicode_indexer.json");
    check(api().CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &impl->memory));

    OrtAllocator* allocator = nullptr;
    check(api().GetAllocatorWithDefaultOptions(&allocator));
    for (std::size_t m = 0; m < 4; ++m) {
        const fs::path path = onnx / kModels[m];
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) throw SupertonicError::onnx(path.string() + " does not exist");
        OrtSessionOptions* opts = nullptr;
        // The options are needed only until their session exists, so each pass makes its own set
        // and the guard frees it, even when a call throws.
        check(api().CreateSessionOptions(&opts));
        std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> opts_guard(
            opts, [](OrtSessionOptions* o) { api().ReleaseSessionOptions(o); });
        check(api().SetIntraOpNumThreads(opts, threads));
        // The session goes straight into `impl`, whose destructor releases it if a later call or a
        // later model fails.
        check(api().CreateSession(runtime().env, path.c_str(), opts, &impl->sessions[m]));
        std::size_t count = 0;
        check(api().SessionGetInputCount(impl->sessions[m], &count));
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i) {
            char* name = nullptr;
            check(api().SessionGetInputName(impl->sessions[m], i, allocator, &name));
            // The name is copied before its memory goes back to the allocator that supplied it.
            names.emplace_back(name);
            check(api().AllocatorFree(allocator, name));
        }
        impl->inputs.push_back(std::move(names));
    }
    logging::info(kLog, "load_engine: {} loaded with {} threads per session", data_folder.string(), threads);
    return std::make_unique<Engine>(std::move(impl));
}

Lengths compute_lengths(const Config& config, float duration, float speed) {
    // NaN is tested apart because std::max(NaN, 0.1f) would answer NaN. The floor also keeps the
    // division away from zero.
    const float s = std::isnan(speed) ? 0.1f : std::max(speed, 0.1f);
    const float samples = static_cast<float>(config.sample_rate) * (duration / s);
    Lengths l;
    // NaN, negative and too large values are sorted out before the cast, since converting them to
    // an unsigned 64-bit integer is undefined. The large constant is 2^64, the first value that
    // does not fit.
    if (std::isnan(samples) || samples <= 0.0f) l.wav_len = 0;
    else if (samples >= 18446744073709551616.0f) l.wav_len = std::numeric_limits<std::uint64_t>::max();
    else l.wav_len = static_cast<std::uint64_t>(samples);
    const std::uint64_t chunk = config.base_chunk_size * config.chunk_compress_factor;
    // Rounds up without adding to wav_len, which could wrap when it is saturated. With a chunk of
    // 3072, 66150 samples fill 21 frames and leave 1638 over, giving 22; 0 samples still give 1.
    l.latent_len = std::max<std::uint64_t>(1, l.wav_len / chunk + (l.wav_len % chunk != 0));
    l.channels = config.latent_dim * config.chunk_compress_factor;
    return l;
}

std::vector<float> generate_noise(std::size_t count) {
    thread_local std::mt19937 gen{std::random_device{}()};
    constexpr float kTwoPi = 6.2831855f;
    constexpr float kScale = 1.0f / 16777216.0f;  // 2^-24: 24 random bits make an exact float
    std::vector<float> out(count);
    for (float& x : out) {
        // The shift keeps the upper 24 of 32 bits. The added half keeps u1 above zero, where the
        // logarithm would be infinite; the smallest u1 is 2^-25, so no noise value goes beyond
        // about 5.9 in size.
        const float u1 = (static_cast<float>(gen() >> 8) + 0.5f) * kScale;  // in (0, 1)
        const float u2 = static_cast<float>(gen() >> 8) * kScale;           // in [0, 1)
        x = std::cos(kTwoPi * u2) * std::sqrt(-2.0f * std::log(u1));
    }
    return out;
}

std::vector<float> synthesize_samples(Engine& engine, std::string_view text, std::string_view lang,
                                      const VoiceStyle& style, float speed) {
    if (!is_supported_language(lang)) throw SupertonicError::unsupported_language(lang);
    Engine::Impl& e = engine.impl();
    const std::string prepared = preprocess_text(text, lang);
    std::vector<std::int64_t> ids = token_ids(prepared, e.indexer);
    const auto n = static_cast<std::int64_t>(ids.size());
    // One text is spoken at a time, so there is no padding to hide and the mask is all ones.
    std::vector<float> mask(ids.size(), 1.0f);
    // The tensors point into these vectors and need writable data, hence the copies of the
    // constant style. None of them may be resized or destroyed before the last run that uses its
    // tensor.
    std::vector<float> dp = style.style_dp.data;
    std::vector<float> ttl = style.style_ttl.data;

    Value ids_v = e.tensor(ids, {1, n});
    Value mask_v = e.tensor(mask, {1, 1, n});
    Value dp_v = e.tensor(dp, style_shape(style.style_dp, "style_dp"));
    Value ttl_v = e.tensor(ttl, style_shape(style.style_ttl, "style_ttl"));

    Value dur = e.run(0, {{"text_ids", ids_v.get()}, {"style_dp", dp_v.get()}, {"text_mask", mask_v.get()}}, "duration");
    const std::vector<float> duration = read_floats(dur.get(), "duration");
    if (duration.empty()) throw SupertonicError::onnx("the duration predictor answered no values");

    Value enc = e.run(1, {{"text_ids", ids_v.get()}, {"style_ttl", ttl_v.get()}, {"text_mask", mask_v.get()}}, "text_emb");
    std::vector<std::int64_t> emb_shape;
    std::vector<float> emb = read_floats(enc.get(), "text_emb", &emb_shape);
    // The values were copied out above, so the encoder's own tensor can go now; `emb` becomes the
    // buffer behind emb_v.
    enc.reset();
    Value emb_v = e.tensor(emb, emb_shape);

    const Lengths len = compute_lengths(e.config, duration[0], speed);
    bool overflow = false;
    // Tested before anything is allocated for the latent: the limit of 2^26 floats is already 256
    // MiB. A saturated wav_len is normally stopped here as well.
    const std::uint64_t values = checked_mul(len.channels, len.latent_len, overflow);
    if (overflow || values > kMaxLatentValues)
        throw SupertonicError::onnx(fmt::format("the predicted speech of {} s is too long to synthesise at once",
                                                duration[0]));
    const auto C = static_cast<std::int64_t>(len.channels);
    const auto L = static_cast<std::int64_t>(len.latent_len);
    // The latent starts as pure noise, which the steps below refine, so two syntheses of the same
    // text generally differ in their samples.
    std::vector<float> latent = generate_noise(static_cast<std::size_t>(values));
    std::vector<float> latent_mask(static_cast<std::size_t>(L), 1.0f);
    // Must agree with the bound of the loop below, which counts current_step from 0 to 4.
    std::vector<float> total_step{5.0f};
    Value latent_mask_v = e.tensor(latent_mask, {1, 1, L});
    Value total_v = e.tensor(total_step, {1});

    for (int step = 0; step < 5; ++step) {
        std::vector<float> current{static_cast<float>(step)};
        // Made anew on each pass because the move at the end of the pass gives `latent` another
        // buffer. Inputs that stay the same were wrapped once, before the loop.
        Value noisy_v = e.tensor(latent, {1, C, L});
        Value step_v = e.tensor(current, {1});
        Value out = e.run(2,
                          {{"noisy_latent", noisy_v.get()},
                           {"text_emb", emb_v.get()},
                           {"style_ttl", ttl_v.get()},
                           {"latent_mask", latent_mask_v.get()},
                           {"text_mask", mask_v.get()},
                           {"current_step", step_v.get()},
                           {"total_step", total_v.get()}},
                          "denoised_latent");
        std::vector<float> next = read_floats(out.get(), "denoised_latent");
        // The next pass and the vocoder lay the shape {1, C, L} over this buffer, so its size must
        // not change.
        if (next.size() != latent.size())
            throw SupertonicError::onnx(fmt::format("the denoising step answered {} values for a latent of {}",
                                                    next.size(), latent.size()));
        latent = std::move(next);
    }

    Value latent_v = e.tensor(latent, {1, C, L});
    Value wav = e.run(3, {{"latent", latent_v.get()}}, "wav_tts");
    std::vector<float> samples = read_floats(wav.get(), "wav_tts");
    // Latent frames are whole chunks, so the vocoder's output can run past the predicted end and
    // is cut there. A shorter output is returned as it is, without padding.
    if (samples.size() > len.wav_len) samples.resize(static_cast<std::size_t>(len.wav_len));
    return samples;
}

}  // namespace vantrel::supertonic
