// Quillmere: a height-map terrain viewer whose point is exact picking.
// Start-up, the frame loop and the window callbacks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include "app/Scene.h"
#include "app/controls.h"
#include "app/frame_timing.h"
#include "primitives/Primitives.h"
#include "render/gl.h"
#include "render/swap_control.h"

// The core's mirrors of GL and GLFW values (gl_values.h) and the vertex the
// GPU is handed, checked against the headers they stand for.
static_assert(GL::info_log_length == GL_INFO_LOG_LENGTH && GL::compile_status == GL_COMPILE_STATUS &&
                  GL::link_status == GL_LINK_STATUS,
              "status queries match GL");
static_assert(polygon_mode_fill == GL_FILL && polygon_mode_line == GL_LINE, "polygon modes match GL");
static_assert(Primitives::triangle_strip_mode == GL_TRIANGLE_STRIP, "strip mode matches GL");
static_assert(sizeof(Primitives::VertexPair) == 8 * sizeof(GLfloat), "a vertex is eight GLfloats");
static_assert(keys::r == GLFW_KEY_R && keys::escape == GLFW_KEY_ESCAPE &&
                  keys::digit_0 == GLFW_KEY_0,
              "event keys match GLFW");
static_assert(keys::up == GLFW_KEY_UP && keys::down == GLFW_KEY_DOWN &&
                  keys::left == GLFW_KEY_LEFT && keys::right == GLFW_KEY_RIGHT,
              "arrow keys match GLFW");
static_assert(keys::period == GLFW_KEY_PERIOD && keys::comma == GLFW_KEY_COMMA,
              "roll keys match GLFW");
static_assert(keys::d == GLFW_KEY_D && keys::a == GLFW_KEY_A && keys::w == GLFW_KEY_W &&
                  keys::x == GLFW_KEY_X && keys::z == GLFW_KEY_Z && keys::s == GLFW_KEY_S,
              "move keys match GLFW");
static_assert(keys::keypad_add == GLFW_KEY_KP_ADD && keys::keypad_subtract == GLFW_KEY_KP_SUBTRACT,
              "zoom keys match GLFW");
static_assert(action_release == GLFW_RELEASE && action_press == GLFW_PRESS &&
                  mouse_button_left == GLFW_MOUSE_BUTTON_LEFT,
              "actions and buttons match GLFW");

namespace {

using GL::check;

// What the terrain pass draws: what the view can show. The tests' reference
// build draws every band whole instead, to compare pictures against.
#ifdef QUILLMERE_DRAW_EVERYTHING
constexpr DrawExtent terrain_extent = DrawExtent::everything;
#else
constexpr DrawExtent terrain_extent = DrawExtent::in_view;
#endif

// Every error the window library reports ends the program with its text.
void window_error(int, const char* description) {
    throw std::runtime_error(description);
}

void handle_key(GLFWwindow* window, int key, int, int action, int) {
    auto* scene = static_cast<Scene*>(glfwGetWindowUserPointer(window));
    if (apply_key_event(scene, key, action)) {
        glfwSetWindowShouldClose(window, GLFW_TRUE);
    }
}

void handle_mouse(GLFWwindow* window, int button, int action, int) {
    double x = 0.0;
    double y = 0.0;
    glfwGetCursorPos(window, &x, &y);
    auto* scene = static_cast<Scene*>(glfwGetWindowUserPointer(window));
    apply_mouse_event(scene, button, action, x, y);
}

// Ends the window library when main is left normally.
struct GlfwGuard {
    GlfwGuard() = default;
    GlfwGuard(const GlfwGuard&) = delete;
    GlfwGuard& operator=(const GlfwGuard&) = delete;
    ~GlfwGuard() { glfwTerminate(); }
};

struct WindowDeleter {
    void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowHandle = std::unique_ptr<GLFWwindow, WindowDeleter>;

// Steady-clock reading in nanoseconds.
std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The user closed the window or pressed Escape while the scene loaded.
struct LoadAbandoned {};

// Keeps the window answering while a long load runs, before the input
// callbacks exist: from answer_after on it handles the window's events every
// poll_interval, gives the load up when the window is closed or Escape is
// down (sticky keys keep a press made between two polls) and shows in the
// title how far the load has got. A short load handles no events, so that
// clicks and keys given meanwhile wait for the frame loop's callbacks.
class LoadingWindow {
public:
    static constexpr std::int64_t poll_interval_ns = 20'000'000;
    static constexpr std::int64_t answer_after_ns = 500'000'000;

    explicit LoadingWindow(GLFWwindow* window) : window_(window), start_ns_(steady_now_ns()) {
        glfwSetInputMode(window_, GLFW_STICKY_KEYS, GLFW_TRUE);
    }
    ~LoadingWindow() { glfwSetInputMode(window_, GLFW_STICKY_KEYS, GLFW_FALSE); }
    LoadingWindow(const LoadingWindow&) = delete;
    LoadingWindow& operator=(const LoadingWindow&) = delete;

    // share: of the whole load, 0 to 1.
    void at(double share) {
        const std::int64_t now = steady_now_ns();
        if (now - start_ns_ < answer_after_ns || now - polled_ns_ < poll_interval_ns) return;
        polled_ns_ = now;
        glfwPollEvents();
        if (glfwWindowShouldClose(window_) || glfwGetKey(window_, GLFW_KEY_ESCAPE) == GLFW_PRESS) {
            throw LoadAbandoned{};
        }
        const int percent = loading_percent(share);
        if (percent != shown_percent_) {
            glfwSetWindowTitle(window_, loading_title(percent).c_str());
            shown_percent_ = percent;
        }
    }

    // The load has ended: the window's own title again, until frames run.
    void finish() {
        if (shown_percent_ >= 0) glfwSetWindowTitle(window_, initial_title);
    }

private:
    GLFWwindow* window_;
    std::int64_t start_ns_;
    std::int64_t polled_ns_ = 0;
    int shown_percent_ = -1;
};

// Share of a load taken by reading the scene; writing the vertices takes the rest.
constexpr double reading_share = 0.5;

} // namespace

int main() {
    // Window library, window and context.
    glfwSetErrorCallback(window_error);
    check(glfwInit() == GLFW_TRUE, "Initialization failed");
    const GlfwGuard glfw;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_RESIZABLE, GL_FALSE);
    const WindowHandle window(
        glfwCreateWindow(window_width, window_height, initial_title, nullptr, nullptr));
    check(window != nullptr, "Failed to create window");
    glfwMakeContextCurrent(window.get());
    glfwSwapInterval(1);
    GL::request_driver_vertical_sync();

    // OpenGL loader.
    glewExperimental = GL_TRUE;
    const GLenum loader_status = glewInit();
    const char* loader_text = reinterpret_cast<const char*>(glewGetErrorString(loader_status));
    check(loader_status == GLEW_OK, loader_text);
    // NOTE: the loader queries the whole extension string, which a core
    // context refuses with GL_INVALID_ENUM; drop that error here.
    glGetError();

    // The scene and its meshes on the GPU, written straight from the height
    // map into the GPU's buffers, with the window answering meanwhile.
    Scene scene;
    std::vector<GL::GpuMesh> gpu_meshes;
    try {
        LoadingWindow loading(window.get());
        Primitives::SceneLoading reading;
        reading.defer_vertices = true;
        reading.progress = [&loading](double share) { loading.at(reading_share * share); };
        Primitives::parse_SDL("data/map.sdl", &scene.height_map, &scene.meshes, reading);
        gpu_meshes.reserve(scene.meshes.size());
        for (const Primitives::Mesh& mesh : scene.meshes) {
            gpu_meshes.push_back(GL::upload_mesh(mesh, scene.height_map, [&loading](double share) {
                loading.at(reading_share + (1.0 - reading_share) * share);
            }));
        }
        loading.finish();
    } catch (const LoadAbandoned&) {
        return 0;
    }
    std::vector<TerrainDraw> terrain_draws;

    // Input reaches the scene through the window's user pointer.
    glfwSetWindowUserPointer(window.get(), &scene);
    glfwSetKeyCallback(window.get(), handle_key);
    glfwSetMouseButtonCallback(window.get(), handle_mouse);

    // Shader programs.
    const GLuint terrain_program = GL::setup_program("shaders/pos.vert", "shaders/col.frag");
    const GLint pvm_location = glGetUniformLocation(terrain_program, "PVM");
    const GLuint highlight_program = GL::setup_program("shaders/pos.vert", "shaders/solid.frag");
    const GLint solid_colour_location = glGetUniformLocation(highlight_program, "solidColour");
    const GLint strip_triangle_location = glGetUniformLocation(highlight_program, "stripTriangle");
    // The highlight pass uploads "PVM" through the terrain program's location.
    // GLSL 3.30 cannot fix a uniform's location, so make sure the linker gave
    // both programs the same one rather than draw the highlight unprojected.
    check(glGetUniformLocation(highlight_program, "PVM") == pvm_location,
          "The uniform \"PVM\" has different locations in the terrain and highlight programs");
    // Without it the highlight would whiten the picked cell's whole band.
    check(strip_triangle_location >= 0,
          "The highlight fragment shader has no uniform \"stripTriangle\"");

    // Fixed GL state: black clear, back faces culled, depth test that lets the
    // highlight pass over the terrain at equal depth, no near or far clipping.
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glEnable(GL_CULL_FACE);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_CLAMP);

    // The held keys are read from the last event poll. Made once, so the loop
    // allocates nothing.
    GLFWwindow* const key_window = window.get();
    const std::function<bool(int)> is_key_down = [key_window](int key) {
        return glfwGetKey(key_window, key) == GLFW_PRESS;
    };
    TitleTiming title_timing;
    FrameClock frame_clock = start_frame_clock(steady_now_ns());

    while (!glfwWindowShouldClose(window.get())) {
        const std::int64_t frame_ms = next_frame_time_ms(&frame_clock, steady_now_ns());

        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        GL::terrain_pass(scene, terrain_program, pvm_location, gpu_meshes, terrain_extent, &terrain_draws);
        if (scene.picked_triangle < no_triangle) {
            GL::highlight_pass(scene, highlight_program, pvm_location, solid_colour_location,
                               strip_triangle_location, gpu_meshes);
        }
        glfwSwapBuffers(window.get());

        apply_held_keys(&scene, frame_ms, is_key_down);
        glfwPollEvents();

        if (const TitlePeriod period = count_frame(&title_timing, frame_ms); period.frames > 0) {
            glfwSetWindowTitle(window.get(), frame_time_title(period).c_str());
        }
    }

    // Leaving main releases, in reverse order: the meshes' GL names and
    // chunks, the scene, the window, the window library. GL objects end with
    // the context.
    return 0;
}
