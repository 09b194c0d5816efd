/*
 * Korvik's terminal engine: the C surface.
 *
 * This is the only header the binding layer includes. It stands in for the
 * libghostty-vt C API: option ids, data ids, point tags and the versioned
 * records (and their sizes) are the ones the binding layer is written
 * against; the entry-point names (kvt_*) are ours.
 *
 * General rules
 *  - Every call returning int returns 0 on success, -1 out of memory,
 *    -2 invalid value (also for a null handle), -3 buffer too small (the call
 *    then stores the length it needs), -4 no value.
 *  - Allocator arguments must be null: the engine always uses its default
 *    allocator. No log hook exists.
 *  - Versioned records carry a `size` field set by the caller. A record whose
 *    size is smaller than the engine's is accepted; fields past that size read
 *    as zero/false (so a nested record with size 0 means "all flags off").
 *  - All handles are single-threaded: one thread at a time per terminal and
 *    the objects derived from it.
 *
 * Settled open points
 *  - Parser ground query: terminal data KVT_DATA_PARSER_GROUND (40), a bool,
 *    true when no escape sequence, string or UTF-8 character is unfinished.
 *  - Write-back callback (option 1): KvtWriteFn, called synchronously inside
 *    kvt_terminal_write with the user data (option 0) and the reply bytes.
 *  - PNG hook (hook 1): KvtPngDecodeFn, see kvt_set_hook. Pixel memory comes
 *    from kvt_alloc(allocator, size).
 *  - Mouse buttons: KvtMouseButton values 1-11 are the xterm button numbers
 *    (1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 wheel left/right,
 *    8-11 extra buttons). The binding's buttons 0-6 are values 1-7.
 *  - Cursor style (render data 10): 0 bar, 1 block, 2 underline, 3 hollow
 *    block. Width kind (raw cell value 3): 0 narrow, 1 wide, 2 spacer tail
 *    (right half of a wide character), 3 spacer head (last column left empty
 *    because a wide character wrapped to the next row).
 *  - Option 16 = kitty image storage on the primary screen uses the file
 *    medium (must be false), option 18 = the same for the alternate screen;
 *    option 17 = temp-file folder switch. None can be switched on: setting
 *    true returns -2. File (t=f), temporary file (t=t) and shared memory
 *    (t=s) media are always refused, as is OSC 52 (clipboard access).
 *  - Queries answered through the callback: DSR 5 and 6, DECXCPR (?6),
 *    DA1, DA2 (DA3 is ignored), DECRQM (ANSI and DEC), DECRQSS (m, r, s,
 *    SP q, " q), kitty keyboard ?u, OSC 4/10/11/12 colour queries, XTVERSION
 *    (CSI > q), XTWINOPS 11/13/14/15/16/18/19/20/21 (the title reports
 *    empty), focus events (mode 1004), and kitty
 *    graphics responses (for commands with an id, unless q says otherwise).
 *  - Mouse option 4: "report motion only when the cell changes" (true by
 *    default after creation is what users expect). Key option 6: "alt
 *    prefixes ESC" in legacy encoding.
 */
#ifndef KORVIK_PLATFORM_VT_GHOSTTY_VT_H
#define KORVIK_PLATFORM_VT_GHOSTTY_VT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KVT_SUCCESS = 0,
  KVT_OUT_OF_MEMORY = -1,
  KVT_INVALID_VALUE = -2,
  KVT_OUT_OF_SPACE = -3,
  KVT_NO_VALUE = -4,
};

typedef struct GhosttyAllocator GhosttyAllocator;
typedef struct KvtTerminalImpl* KvtTerminal;
typedef struct KvtPinImpl* KvtPin;
typedef struct KvtFormatterImpl* KvtFormatter;
typedef struct KvtRenderStateImpl* KvtRenderState;
typedef struct KvtRowIteratorImpl* KvtRowIterator;
typedef struct KvtRowCellsImpl* KvtRowCells;
typedef struct KvtKeyEncoderImpl* KvtKeyEncoder;
typedef struct KvtKeyEventImpl* KvtKeyEvent;
typedef struct KvtMouseEncoderImpl* KvtMouseEncoder;
typedef struct KvtMouseEventImpl* KvtMouseEvent;
typedef struct KvtKittyStorageImpl* KvtKittyStorage;
typedef struct KvtKittyImageImpl* KvtKittyImage;
typedef struct KvtKittyImageIterImpl* KvtKittyImageIter;
typedef struct KvtKittyPlacementIterImpl* KvtKittyPlacementIter;
/* A raw cell value, decoded with kvt_cell_get. */
typedef uint64_t GhosttyCell;

/* ---- records ---- */

typedef struct {
  uint16_t cols;
  uint16_t rows;
  uint64_t max_scrollback; /* bytes */
} GhosttyTerminalOptions;

typedef struct {
  uint8_t r, g, b;
} GhosttyColorRgb;

typedef struct {
  uint64_t total;  /* rows in scrollback + active area */
  uint64_t offset; /* first viewport row, counted from the oldest row */
  uint64_t len;    /* viewport rows */
} GhosttyTerminalScrollbar;

enum { KVT_SCROLL_TOP = 0, KVT_SCROLL_BOTTOM = 1, KVT_SCROLL_DELTA = 2 };
typedef struct {
  uint32_t tag;
  int64_t value; /* rows for KVT_SCROLL_DELTA, negative = towards older rows */
} GhosttyTerminalScrollViewport;

/* Point tags: 0 active area, 1 viewport, 2 screen (row 0 = oldest
 * scrollback row), 3 history (scrollback rows only). */
enum { KVT_POINT_ACTIVE = 0, KVT_POINT_VIEWPORT = 1, KVT_POINT_SCREEN = 2, KVT_POINT_HISTORY = 3 };
typedef struct {
  uint16_t x;
  uint32_t y;
} GhosttyPointCoordinate;
typedef struct {
  uint32_t tag;
  GhosttyPointCoordinate value;
} GhosttyPoint;

/* A plain reference to one cell. `node` is an opaque row token; it stays
 * usable until the row leaves the screen or the screen is reflowed. */
typedef struct {
  uint64_t size; /* 24 */
  void* node;
  uint16_t x;
  uint16_t y;
} GhosttyGridRef;

typedef struct {
  uint64_t size; /* 64 */
  GhosttyGridRef start;
  GhosttyGridRef end;
  bool rectangle;
} GhosttySelection;

typedef struct {
  uint64_t size; /* 16 */
  bool cursor;
  bool style;
  bool hyperlink;
  bool protection;
  bool kitty_keyboard;
  bool charsets;
} GhosttyFormatterScreenExtra;

typedef struct {
  uint64_t size; /* 32 */
  bool palette;
  bool modes;
  bool scrolling_region;
  bool tabstops;
  bool pwd;
  bool keyboard;
  GhosttyFormatterScreenExtra screen;
} GhosttyFormatterTerminalExtra;

enum { KVT_FORMAT_PLAIN = 0, KVT_FORMAT_VT = 1 };
typedef struct {
  uint64_t size; /* 56 */
  int32_t emit;
  bool unwrap;
  bool trim;
  GhosttyFormatterTerminalExtra extra;
  const GhosttySelection* selection; /* null: the whole screen incl. scrollback */
} GhosttyFormatterTerminalOptions;

enum { KVT_COLOR_DEFAULT = 0, KVT_COLOR_PALETTE = 1, KVT_COLOR_RGB = 2 };
typedef struct {
  uint32_t tag;
  union {
    uint8_t palette;
    GhosttyColorRgb rgb;
    uint64_t padding;
  } value;
} GhosttyStyleColor;

typedef struct {
  uint64_t size; /* 72 */
  GhosttyStyleColor fg_color;
  GhosttyStyleColor bg_color;
  GhosttyStyleColor underline_color;
  bool bold, italic, faint, blink, inverse, invisible, strikethrough, overline;
  int32_t underline; /* 0 none, 1 single, 2 double, 3 curly, 4 dotted, 5 dashed */
} GhosttyStyle;

typedef struct {
  uint64_t size; /* 40 */
  uint32_t screen_width, screen_height, cell_width, cell_height;
  uint32_t padding_top, padding_bottom, padding_right, padding_left;
} GhosttyMouseEncoderSize;

typedef struct {
  uint64_t size;                                            /* 56 */
  uint32_t pixel_width, pixel_height;                       /* rendered size */
  uint32_t grid_cols, grid_rows;                            /* cells covered */
  uint32_t source_x, source_y, source_width, source_height; /* clamped to the image */
  int32_t viewport_col;
  int32_t viewport_row; /* negative when the anchor is above the viewport */
  bool visible;         /* at least partly inside the viewport */
} KvtPlacementRenderInfo;

typedef struct {
  uint32_t width, height;
  uint8_t* data; /* RGBA, from kvt_alloc */
  uint64_t len;  /* width * height * 4 */
} KvtPngResult;

#ifdef __cplusplus
static_assert(sizeof(GhosttyGridRef) == 24, "record size");
static_assert(sizeof(GhosttySelection) == 64, "record size");
static_assert(sizeof(GhosttyFormatterTerminalOptions) == 56, "record size");
static_assert(sizeof(GhosttyFormatterTerminalExtra) == 32, "record size");
static_assert(sizeof(GhosttyStyle) == 72, "record size");
static_assert(sizeof(GhosttyMouseEncoderSize) == 40, "record size");
static_assert(sizeof(KvtPlacementRenderInfo) == 56, "record size");
#endif

/* ---- process-wide hooks ---- */

/* Returns true when it filled `result` with pixels allocated by kvt_alloc. */
typedef bool (*KvtPngDecodeFn)(void* hook_userdata, const GhosttyAllocator* alloc,
                               const uint8_t* png, uint64_t len, KvtPngResult* result);
enum { KVT_HOOK_PNG_DECODE = 1 };
/* Registers a hook (fn is a function pointer cast to void*; null removes it). */
int kvt_set_hook(int hook, void* fn, void* userdata);
/* Allocation for memory whose ownership passes to the engine. */
void* kvt_alloc(const GhosttyAllocator* alloc, size_t size);
void kvt_free(const GhosttyAllocator* alloc, void* ptr);

/* ---- terminal ---- */

typedef void (*KvtWriteFn)(void* userdata, const uint8_t* data, size_t len);

enum {
  KVT_OPT_USERDATA = 0,              /* void* */
  KVT_OPT_WRITE_FN = 1,              /* KvtWriteFn (the value itself, not its address) */
  KVT_OPT_DEFAULT_FG = 11,           /* GhosttyColorRgb */
  KVT_OPT_DEFAULT_BG = 12,           /* GhosttyColorRgb */
  KVT_OPT_DEFAULT_CURSOR = 13,       /* GhosttyColorRgb */
  KVT_OPT_PALETTE = 14,              /* GhosttyColorRgb[256] */
  KVT_OPT_KITTY_LIMIT = 15,          /* u64 bytes of image storage per screen */
  KVT_OPT_KITTY_FILE_PRIMARY = 16,   /* bool, must stay false */
  KVT_OPT_KITTY_TEMP_DIR = 17,       /* bool, must stay false */
  KVT_OPT_KITTY_FILE_ALT = 18,       /* bool, must stay false */
  KVT_OPT_KITTY_MAX_IMAGES = 26,     /* u64: most images kept per screen */
  KVT_OPT_KITTY_MAX_PLACEMENTS = 27, /* u64: most placements kept per screen */
  KVT_OPT_WINDOW_GEOMETRY = 40,      /* KvtWindowGeometry */
};

/* Where the terminal's window is and the screen's size, in device pixels,
 * for the window reports (XTWINOPS 13, 14;2, 15, 19); zeros until set. */
typedef struct {
  int32_t x, y; /* the window */
  uint32_t width, height;
  int32_t text_x, text_y; /* the text area */
  uint32_t screen_width, screen_height;
} KvtWindowGeometry;

enum {
  KVT_DATA_COLS = 1,              /* u16 */
  KVT_DATA_ROWS = 2,              /* u16 */
  KVT_DATA_CURSOR_X = 3,          /* u16 */
  KVT_DATA_CURSOR_Y = 4,          /* u16 */
  KVT_DATA_PENDING_WRAP = 5,      /* bool */
  KVT_DATA_ACTIVE_SCREEN = 6,     /* u32: 0 primary, 1 alternate */
  KVT_DATA_SCROLLBAR = 9,         /* GhosttyTerminalScrollbar */
  KVT_DATA_MOUSE_TRACKING = 11,   /* bool */
  KVT_DATA_TITLE = 12,            /* const char*[1] + size_t[1]: pass a KvtString */
  KVT_DATA_PWD = 13,              /* KvtString */
  KVT_DATA_SCROLLBACK_ROWS = 15,  /* u64 */
  KVT_DATA_WIDTH_PX = 16,         /* u32 */
  KVT_DATA_HEIGHT_PX = 17,        /* u32 */
  KVT_DATA_PALETTE = 21,          /* GhosttyColorRgb[256] */
  KVT_DATA_DEFAULT_PALETTE = 25,  /* GhosttyColorRgb[256] */
  KVT_DATA_KITTY_STORAGE = 30,    /* KvtKittyStorage, -4 when the screen has none */
  KVT_DATA_KITTY_ID_CURSORS = 39, /* u32[4] */
  KVT_DATA_PARSER_GROUND = 40,    /* bool */
};

/* Text values: pointer + byte length, valid until the next write. */
typedef struct {
  const uint8_t* ptr;
  size_t len;
} KvtString;

int kvt_terminal_new(const GhosttyAllocator* alloc, const GhosttyTerminalOptions* options,
                     KvtTerminal* out);
void kvt_terminal_free(KvtTerminal t);
/* For KVT_OPT_WRITE_FN and KVT_OPT_USERDATA `value` is the pointer itself; for
 * the others it points at the value. */
int kvt_terminal_set(KvtTerminal t, int option, const void* value);
int kvt_terminal_get(KvtTerminal t, int data, void* out);
/* mode = number | (ansi << 15) */
int kvt_terminal_mode_get(KvtTerminal t, uint16_t mode, bool* out);
void kvt_terminal_scroll_viewport(KvtTerminal t, GhosttyTerminalScrollViewport scroll);
int kvt_terminal_resize(KvtTerminal t, uint16_t cols, uint16_t rows, uint32_t cell_width_px,
                        uint32_t cell_height_px);
void kvt_terminal_write(KvtTerminal t, const uint8_t* data, size_t len);
/* Focus events (mode 1004): writes CSI I / CSI O through the callback when on. */
void kvt_terminal_focus(KvtTerminal t, bool focused);

/* Grid references */
int kvt_terminal_grid_ref(KvtTerminal t, GhosttyPoint point, GhosttyGridRef* out);
int kvt_terminal_point_from_ref(KvtTerminal t, const GhosttyGridRef* ref, uint32_t tag,
                                GhosttyPoint* out);
int kvt_terminal_pin_new(KvtTerminal t, GhosttyPoint point, KvtPin* out);
bool kvt_pin_valid(KvtPin pin);
/* The pin's current position as a plain reference (-2 once invalid). */
int kvt_pin_ref(KvtPin pin, GhosttyGridRef* out);
/* Untracks and frees; safe after the terminal is gone. */
void kvt_pin_free(KvtPin pin);

int kvt_grid_ref_cell(KvtTerminal t, const GhosttyGridRef* ref, GhosttyCell* out);
int kvt_grid_ref_style(KvtTerminal t, const GhosttyGridRef* ref, GhosttyStyle* out);
/* Code points of the cell's grapheme; -3 with *len = needed when cap is short. */
int kvt_grid_ref_graphemes(KvtTerminal t, const GhosttyGridRef* ref, uint32_t* buf, size_t cap,
                           size_t* len);

enum {
  KVT_CELL_CODEPOINT = 1,    /* u32 first code point (0 for empty cells) */
  KVT_CELL_CONTENT_KIND = 2, /* u32: 0 code point, 1 grapheme, 2 bg palette, 3 bg rgb */
  KVT_CELL_WIDE = 3,         /* u32 width kind 0-3 */
  KVT_CELL_PROTECTED = 4,    /* bool */
  KVT_CELL_HYPERLINK = 5,    /* bool */
  KVT_CELL_STYLE_ID = 6,     /* u32: cells of one row copy with equal ids share their style */
  KVT_CELL_PALETTE = 10,     /* u8 (content kind 2) */
  KVT_CELL_RGB = 11,         /* GhosttyColorRgb (content kind 3) */
};
int kvt_cell_get(GhosttyCell cell, int data, void* out);

/* ---- formatter ---- */

int kvt_formatter_new(const GhosttyAllocator* alloc, KvtTerminal t,
                      const GhosttyFormatterTerminalOptions* options, KvtFormatter* out);
/* buf may be null with cap 0; -3 stores the needed length in *written. */
int kvt_formatter_format(KvtFormatter f, uint8_t* buf, size_t cap, size_t* written);
void kvt_formatter_free(KvtFormatter f);

/* ---- colours ---- */

/* Parses an X11 colour spec ("#rgb", "#rrggbb", "rgb:r/g/b", "rgbi:...",
 * or a name such as "red"). */
int kvt_color_parse(const char* text, size_t len, GhosttyColorRgb* out);
/* The built-in 256-colour palette. */
void kvt_default_palette(GhosttyColorRgb out[256]);

/* ---- render state ---- */

enum {
  KVT_RS_DIRTY_CLEAR = 0,         /* set: bool false clears the dirty level */
  KVT_RS_COLS = 1,                /* u16 */
  KVT_RS_ROWS = 2,                /* u16 */
  KVT_RS_DIRTY = 3,               /* u32: 0 none, 1 some rows, 2 all */
  KVT_RS_ROW_ITERATOR = 4,        /* KvtRowIterator (the handle value) to fill */
  KVT_RS_BG = 5,                  /* GhosttyColorRgb */
  KVT_RS_FG = 6,                  /* GhosttyColorRgb */
  KVT_RS_CURSOR_COLOR = 7,        /* GhosttyColorRgb, -4 when unset */
  KVT_RS_CURSOR_COLOR_SET = 8,    /* bool */
  KVT_RS_CURSOR_STYLE = 10,       /* u32 0-3 */
  KVT_RS_CURSOR_VISIBLE = 11,     /* bool */
  KVT_RS_CURSOR_BLINK = 12,       /* bool */
  KVT_RS_CURSOR_IN_VIEWPORT = 14, /* bool */
  KVT_RS_CURSOR_X = 15,           /* u16 */
  KVT_RS_CURSOR_Y = 16,           /* u16 */
};
enum { KVT_ROW_DIRTY_CLEAR = 0, KVT_ROW_DIRTY = 1, KVT_ROW_CELLS = 3 };
enum {
  KVT_RC_RAW = 1,          /* GhosttyCell */
  KVT_RC_STYLE = 2,        /* GhosttyStyle */
  KVT_RC_GRAPHEME_LEN = 3, /* u32 */
  KVT_RC_GRAPHEMES = 4,    /* u32[grapheme len] */
  KVT_RC_BG = 5,           /* GhosttyColorRgb, -4 for the default colour */
  KVT_RC_FG = 6,           /* GhosttyColorRgb, -4 for the default colour */
  KVT_RC_CELL = 7,         /* KvtRowCell */
};
/* The raw cell with its parts as kvt_cell_get gives them, in one read. */
typedef struct {
  GhosttyCell raw;
  uint32_t codepoint;   /* KVT_CELL_CODEPOINT */
  uint32_t style_id;    /* KVT_CELL_STYLE_ID */
  uint8_t content_kind; /* KVT_CELL_CONTENT_KIND */
  uint8_t wide;         /* KVT_CELL_WIDE */
} KvtRowCell;

int kvt_render_state_new(const GhosttyAllocator* alloc, KvtRenderState* out);
void kvt_render_state_free(KvtRenderState rs);
int kvt_render_state_update(KvtRenderState rs, KvtTerminal t);
int kvt_render_state_get(KvtRenderState rs, int data, void* out);
int kvt_render_state_set(KvtRenderState rs, int data, const void* value);
int kvt_row_iterator_new(const GhosttyAllocator* alloc, KvtRowIterator* out);
void kvt_row_iterator_free(KvtRowIterator it);
bool kvt_row_iterator_next(KvtRowIterator it);
int kvt_row_iterator_get(KvtRowIterator it, int data, void* out);
int kvt_row_iterator_set(KvtRowIterator it, int data, const void* value);
int kvt_row_cells_new(const GhosttyAllocator* alloc, KvtRowCells* out);
void kvt_row_cells_free(KvtRowCells rc);
bool kvt_row_cells_next(KvtRowCells rc);
int kvt_row_cells_get(KvtRowCells rc, int data, void* out);
/* The cells after the cursor in one read, each as KVT_RC_CELL gives it: the next cell and
   those after it of the same style, at most cap, ending with the first grapheme cluster.
   The cursor moves onto the last cell read, so the other reads give its style, colours and
   code points. *n is 0 at the end of the row. */
int kvt_row_cells_next_run(KvtRowCells rc, KvtRowCell* out, size_t cap, size_t* n);
/* Points rc at its own copy of history row `row` (0 the oldest), made as the render state
   makes its rows; the copy stays until the next load. -1 when there is no such row. */
int kvt_row_cells_load_history(KvtRowCells rc, KvtTerminal t, uint32_t row);

/* ---- key encoder ---- */

enum { KVT_KEY_RELEASE = 0, KVT_KEY_PRESS = 1, KVT_KEY_REPEAT = 2 };
enum { KVT_MOD_SHIFT = 1, KVT_MOD_CTRL = 2, KVT_MOD_ALT = 4, KVT_MOD_SUPER = 8 };
enum {
  KVT_KEY_BACKQUOTE = 1,
  KVT_KEY_BACKSLASH = 2,
  KVT_KEY_BRACKET_LEFT = 3,
  KVT_KEY_BRACKET_RIGHT = 4,
  KVT_KEY_COMMA = 5,
  KVT_KEY_DIGIT_0 = 6,
  KVT_KEY_EQUAL = 16,
  KVT_KEY_A = 20,
  KVT_KEY_MINUS = 46,
  KVT_KEY_PERIOD = 47,
  KVT_KEY_QUOTE = 48,
  KVT_KEY_SEMICOLON = 49,
  KVT_KEY_SLASH = 50,
  KVT_KEY_BACKSPACE = 53,
  KVT_KEY_ENTER = 58,
  KVT_KEY_SPACE = 63,
  KVT_KEY_TAB = 64,
  KVT_KEY_DELETE = 68,
  KVT_KEY_END = 69,
  KVT_KEY_HOME = 71,
  KVT_KEY_INSERT = 72,
  KVT_KEY_PAGE_DOWN = 73,
  KVT_KEY_PAGE_UP = 74,
  KVT_KEY_DOWN = 75,
  KVT_KEY_LEFT = 76,
  KVT_KEY_RIGHT = 77,
  KVT_KEY_UP = 78,
  KVT_KEY_ESCAPE = 120,
  KVT_KEY_F1 = 121,
  KVT_KEY_F24 = 144,
};
enum {
  KVT_KEY_OPT_CURSOR_KEYS = 1,  /* bool DECCKM */
  KVT_KEY_OPT_KEYPAD = 2,       /* bool DECKPAM */
  KVT_KEY_OPT_KITTY_FLAGS = 3,  /* u8 */
  KVT_KEY_OPT_MODIFY_OTHER = 4, /* u8 modifyOtherKeys level 0-2 */
  KVT_KEY_OPT_LNM = 5,          /* bool: Enter sends CR LF */
  KVT_KEY_OPT_ALT_ESC = 6,      /* u8/bool: alt prefixes ESC */
};

int kvt_key_encoder_new(const GhosttyAllocator* alloc, KvtKeyEncoder* out);
void kvt_key_encoder_free(KvtKeyEncoder e);
int kvt_key_encoder_set(KvtKeyEncoder e, int option, const void* value);
int kvt_key_encoder_from_terminal(KvtKeyEncoder e, KvtTerminal t);
int kvt_key_event_new(const GhosttyAllocator* alloc, KvtKeyEvent* out);
void kvt_key_event_free(KvtKeyEvent ev);
void kvt_key_event_set_action(KvtKeyEvent ev, int action);
void kvt_key_event_set_key(KvtKeyEvent ev, uint32_t key);
void kvt_key_event_set_mods(KvtKeyEvent ev, uint16_t mods);
void kvt_key_event_set_consumed_mods(KvtKeyEvent ev, uint16_t mods);
void kvt_key_event_set_composing(KvtKeyEvent ev, bool composing);
void kvt_key_event_set_unshifted(KvtKeyEvent ev, uint32_t codepoint);
void kvt_key_event_set_text(KvtKeyEvent ev, const uint8_t* text, size_t len);
int kvt_key_encode(KvtKeyEncoder e, KvtKeyEvent ev, uint8_t* buf, size_t cap, size_t* written);

/* ---- mouse encoder ---- */

enum { KVT_MOUSE_PRESS = 0, KVT_MOUSE_RELEASE = 1, KVT_MOUSE_MOTION = 2 };
enum {
  KVT_MOUSE_LEFT = 1,
  KVT_MOUSE_MIDDLE = 2,
  KVT_MOUSE_RIGHT = 3,
  KVT_MOUSE_WHEEL_UP = 4,
  KVT_MOUSE_WHEEL_DOWN = 5,
  KVT_MOUSE_WHEEL_LEFT = 6,
  KVT_MOUSE_WHEEL_RIGHT = 7,
  KVT_MOUSE_BUTTON_11 = 11,
};
/* Option values are int32. Tracking (option 0): 0 none, 1 X10 (9), 2 normal (1000), 3 button
 * (1002), 4 any (1003). Format (option 1): 0 X10, 1 UTF-8 (1005), 2 SGR (1006), 3 urxvt (1015), 4
 * SGR pixels (1016). */
enum {
  KVT_MOUSE_OPT_TRACKING = 0,
  KVT_MOUSE_OPT_FORMAT = 1,
  KVT_MOUSE_OPT_SIZE = 2,        /* GhosttyMouseEncoderSize */
  KVT_MOUSE_OPT_ANY_PRESSED = 3, /* bool */
  KVT_MOUSE_OPT_TRACK_CELL = 4,  /* bool: drop motion that stays in the same cell */
};
int kvt_mouse_encoder_new(const GhosttyAllocator* alloc, KvtMouseEncoder* out);
void kvt_mouse_encoder_free(KvtMouseEncoder e);
int kvt_mouse_encoder_set(KvtMouseEncoder e, int option, const void* value);
/* Tracking mode and report format from the terminal's modes (last set wins). */
int kvt_mouse_encoder_from_terminal(KvtMouseEncoder e, KvtTerminal t);
/* Forgets the last reported cell. */
void kvt_mouse_encoder_reset(KvtMouseEncoder e);
int kvt_mouse_event_new(const GhosttyAllocator* alloc, KvtMouseEvent* out);
void kvt_mouse_event_free(KvtMouseEvent ev);
void kvt_mouse_event_set_action(KvtMouseEvent ev, int action);
void kvt_mouse_event_set_button(KvtMouseEvent ev, int button);
void kvt_mouse_event_clear_button(KvtMouseEvent ev);
void kvt_mouse_event_set_mods(KvtMouseEvent ev, uint16_t mods);
void kvt_mouse_event_set_position(KvtMouseEvent ev, float x, float y);
/* Writes nothing (0 bytes, success) when the event is not reported. */
int kvt_mouse_encode(KvtMouseEncoder e, KvtMouseEvent ev, uint8_t* buf, size_t cap,
                     size_t* written);

/* ---- kitty graphics ---- */

enum {
  KVT_KITTY_PLACEMENT_ITER = 1, /* KvtKittyPlacementIter (handle value) to start */
  KVT_KITTY_IMAGES = 2,         /* KvtKittyStorage* : the image table (the storage itself) */
  KVT_KITTY_DIRTY = 3,          /* bool; set false to clear */
};
enum {
  KVT_IMG_ID = 1,
  KVT_IMG_NUMBER = 2,
  KVT_IMG_WIDTH = 3,
  KVT_IMG_HEIGHT = 4,
  KVT_IMG_FORMAT = 5,
  KVT_IMG_DATA = 7,
  KVT_IMG_DATA_LEN = 8,
  KVT_IMG_STAMP = 9,
};
enum {
  KVT_PL_IMAGE_ID = 1,
  KVT_PL_ID = 2,
  KVT_PL_VIRTUAL = 3,
  KVT_PL_X_OFFSET = 4,
  KVT_PL_Y_OFFSET = 5,
  KVT_PL_SRC_X = 6,
  KVT_PL_SRC_Y = 7,
  KVT_PL_SRC_W = 8,
  KVT_PL_SRC_H = 9,
  KVT_PL_COLS = 10,
  KVT_PL_ROWS = 11,
  KVT_PL_Z = 12,
  KVT_PL_ID_IMPLICIT = 13,
};
int kvt_kitty_storage_get(KvtKittyStorage s, int query, void* out);
int kvt_kitty_storage_set(KvtKittyStorage s, int query, const void* value);
/* Images in ascending id. */
int kvt_kitty_image_iter_new(const GhosttyAllocator* alloc, KvtKittyStorage s,
                             KvtKittyImageIter* out);
bool kvt_kitty_image_iter_next(KvtKittyImageIter it, KvtKittyImage* image);
void kvt_kitty_image_iter_free(KvtKittyImageIter it);
int kvt_kitty_image_by_id(KvtKittyStorage s, uint32_t id, KvtKittyImage* out);
int kvt_kitty_image_get(KvtKittyImage image, int prop, void* out);
int kvt_kitty_placement_iter_new(const GhosttyAllocator* alloc, KvtKittyPlacementIter* out);
bool kvt_kitty_placement_iter_next(KvtKittyPlacementIter it);
void kvt_kitty_placement_iter_free(KvtKittyPlacementIter it);
int kvt_kitty_placement_get(KvtKittyPlacementIter it, int prop, void* out);
int kvt_kitty_placement_render_info(KvtKittyPlacementIter it, KvtTerminal t,
                                    KvtPlacementRenderInfo* out);
/* Grid rectangle covered by the placement (start = anchor cell). */
int kvt_kitty_placement_rect(KvtKittyPlacementIter it, KvtTerminal t, GhosttySelection* out);

#ifdef __cplusplus
}
#endif

#endif
