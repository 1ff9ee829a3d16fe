/*
 * Turns plugin texts compiled into the program into two installable packages and the catalog that
 * lists them. The page builders put a shared style and script into each panel, package_bytes joins
 * a page with its manifest and main script, and make_zip packs the three. built_in_catalog_at
 * builds the archives in memory to take their digest and size, and materialize_local_package_urls
 * later builds them again and writes them to disk. The two passes agree only because the same
 * constants give the same bytes, so nothing that varies between calls may enter a package.
 */
#include "market/demo.hpp"

#include <array>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"
#include "support/unicode.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRepositoryPage = "https://github.com/kivo-desktop/kivo-desktop-plugins";
// Used for the catalog's update time and for both versions, so the catalog does not change from
// run to run.
constexpr std::string_view kPublished = "2026-07-28T00:00:00Z";

// ---- demo.hello 0.2.0 ----

constexpr std::string_view kHelloManifest = R"~({
  "schemaVersion": 1,
  "id": "demo.hello",
  "name": "Hello",
  "version": "0.2.0",
  "description": "Official sample plugin with panel, command, and echo tool.",
  "author": "KIVO-Desktop",
  "main": "main.js",
  "ui": {
    "panel": "renderer/index.html",
    "width": 420,
    "height": 320,
    "title": "Hello Plugin"
  },
  "contributes": {
    "commands": [
      {
        "id": "hello.open",
        "title": "Hello: Open Panel",
        "keywords": ["hello", "demo"],
        "category": "Demo"
      }
    ],
    "agentTools": [
      {
        "name": "echo_text",
        "description": "Echo text back to the agent",
        "risk": "low",
        "inputSchema": {
          "type": "object",
          "properties": { "text": { "type": "string" } },
          "required": ["text"]
        }
      }
    ],
    "settings": [
      {
        "key": "greeting",
        "type": "string",
        "default": "Hello from marketplace",
        "title": "Greeting"
      }
    ]
  },
  "permissions": ["ui.panel", "agent.tool.register", "notify"]
}
)~";

// The ids "hello.open" and "echo_text" have to match the manifest above, and whatever onLoad
// registers onUnload takes back. The greeting is read once at load, so a changed setting shows
// after the next load; an empty or non-string setting gives the default, which repeats the
// manifest's. The tool answers a missing text with an empty echo.
constexpr std::string_view kHelloMain = R"~(// Hello: a command that opens the panel and an agent tool that echoes its text.
const DEFAULT_GREETING = "Hello from marketplace";

export async function onLoad(kivo) {
  const settings = (await kivo.plugin.getSettings()) || {};
  const greeting =
    typeof settings.greeting === "string" && settings.greeting !== "" ? settings.greeting : DEFAULT_GREETING;

  kivo.commands.register("hello.open", async () => {
    await kivo.ui.openPanel({ title: "Hello Plugin" });
    kivo.ui.showToast(greeting);
  });

  kivo.agent.registerTool("echo_text", async (args) => ({
    ok: true,
    echo: args && args.text != null ? String(args.text) : "",
    pluginId: kivo.plugin.getId(),
  }));
}

export async function onUnload(kivo) {
  kivo.commands.unregister("hello.open");
  kivo.agent.unregisterTool("echo_text");
}
)~";

// The page script shared by both panels: the title-bar offset and the appearance.
constexpr std::string_view kAppearanceScript = R"~(    <script>
      // The interface reserves a transparent drag band of 46 pixels at the top of the panel.
      const bridge = window.pluginBridge;
      function applyBase(base) {
        const mode =
          base === "light" || base === "dark"
            ? base
            : window.matchMedia && window.matchMedia("(prefers-color-scheme: light)").matches
              ? "light"
              : "dark";
        document.documentElement.dataset.theme = mode;
      }
      if (bridge) {
        bridge.on("appearance:changed", (appearance) => applyBase(appearance && appearance.base));
        bridge
          .call("app.getAppearance")
          .then((appearance) => applyBase(appearance && appearance.base))
          .catch(() => applyBase(undefined));
      } else {
        applyBase(undefined);
      }
    </script>
)~";

// Dark is the base look, and the light rule applies once the appearance script sets data-theme to
// "light" on the root element. Without the host's title-bar variable the top padding is 0px + 16px
// = 16px. The text is passed to fmt as an argument, so its braces stay single, unlike those in the
// page templates.
constexpr std::string_view kPageStyle = R"~(    <style>
      :root { color-scheme: dark; background: #1e1f22; color: #e8e8ea; font-family: system-ui, sans-serif; }
      :root[data-theme="light"] { color-scheme: light; background: #f7f7f8; color: #1e1f22; }
      body { margin: 0; padding: calc(var(--kivo-plugin-titlebar-height, 0px) + 16px) 16px 16px; }
      .card { border: 1px solid rgba(127, 127, 127, 0.35); border-radius: 10px; padding: 16px; }
      button { margin: 4px 4px 0 0; }
      textarea { width: 100%; min-height: 180px; box-sizing: border-box; }
    </style>
)~";

// The template is a fmt format string: the two {} take the style and the appearance script, and
// each brace meant for the page's own script is doubled. A single brace added there would be read
// as a placeholder. The button does nothing when the page has no bridge.
std::string hello_page() {
  return fmt::format(R"~(<!doctype html>
<html>
  <head>
    <meta charset="utf-8" />
    <meta name="kivo-plugin-chrome" content="v2" />
    <title>Hello Plugin</title>
{}  </head>
  <body>
    <div class="card">
      <h1>Hello Plugin</h1>
      <p>Isolated marketplace panel with host bridge.</p>
      <button id="ping">Toast Ping</button>
    </div>
{}    <script>
      document.getElementById("ping").addEventListener("click", () => {{
        if (window.pluginBridge) window.pluginBridge.call("ui.showToast", {{ message: "Hello panel bridge" }});
      }});
    </script>
  </body>
</html>
)~",
                     kPageStyle, kAppearanceScript);
}

// ---- demo.workspace-notes 0.1.0 ----

constexpr std::string_view kNotesManifest = R"~({
  "schemaVersion": 1,
  "id": "demo.workspace-notes",
  "name": "Workspace Notes",
  "version": "0.1.0",
  "description": "Read/write workspace notes and fetch remote snippets with explicit high-risk grants.",
  "author": "KIVO-Desktop",
  "main": "main.js",
  "ui": {
    "panel": "renderer/index.html",
    "width": 480,
    "height": 420,
    "title": "Workspace Notes"
  },
  "contributes": {
    "commands": [
      {
        "id": "notes.open",
        "title": "Notes: Open Panel",
        "keywords": ["notes", "workspace"],
        "category": "Productivity"
      }
    ],
    "agentTools": [
      {
        "name": "save_note",
        "description": "Append a note to NOTES.md in the workspace",
        "risk": "high",
        "inputSchema": {
          "type": "object",
          "properties": { "text": { "type": "string" } },
          "required": ["text"]
        }
      }
    ]
  },
  "permissions": [
    "ui.panel",
    "fs.read.workspace",
    "fs.write.workspace",
    "net.fetch",
    "shell.openExternal",
    "clipboard.read",
    "clipboard.write",
    "notify",
    "agent.tool.register"
  ]
}
)~";

// save_note reads the whole file, adds one list item and writes it all back. An empty old text
// with the note "b" gives "# Notes", a blank line and "- b"; otherwise trailing white space is cut
// first, so that the new item follows directly on the last line. The notification shows at most 80
// characters, split by code point so that no surrogate pair is cut in half.
constexpr std::string_view kNotesMain = R"~(// Workspace Notes: a command that opens the panel and an agent tool that appends to NOTES.md.
const NOTES = "NOTES.md";

export async function onLoad(kivo) {
  kivo.commands.register("notes.open", async () => {
    await kivo.ui.openPanel({ title: "Workspace Notes" });
  });

  kivo.agent.registerTool("save_note", async (args) => {
    const note = (args && args.text != null ? String(args.text) : "").trim();
    let old = "";
    try {
      old = await kivo.fs.readText(NOTES);
    } catch (_) {
      old = "";
    }
    const text = old === "" ? "# Notes\n\n- " + note + "\n" : old.replace(/\s+$/, "") + "\n- " + note + "\n";
    await kivo.fs.writeText(NOTES, text);
    kivo.ui.notify({ title: "Note saved", body: Array.from(note).slice(0, 80).join("") });
    return { ok: true, path: NOTES, bytes: text.length };
  });
}

export async function onUnload(kivo) {
  kivo.commands.unregister("notes.open");
  kivo.agent.unregisterTool("save_note");
}
)~";

// Filled in like hello_page, with doubled braces in the script. The raw string keeps \n as two
// characters, which the page's JavaScript then reads as a line break. The last script line loads
// the notes when the panel opens; fetching a sample changes only the text area, and the file stays
// as it was until Save.
std::string notes_page() {
  return fmt::format(R"~(<!doctype html>
<html>
  <head>
    <meta charset="utf-8" />
    <meta name="kivo-plugin-chrome" content="v2" />
    <title>Workspace Notes</title>
{}  </head>
  <body>
    <div class="card">
      <h1>Workspace Notes</h1>
      <p>High-risk demo: workspace files, clipboard, network, external links.</p>
      <textarea id="notes" placeholder="Workspace NOTES.md"></textarea>
      <div>
        <button id="reload">Reload</button>
        <button id="save">Save</button>
        <button id="copy">Copy</button>
        <button id="fetch">Fetch sample</button>
        <button id="docs">Open docs</button>
      </div>
    </div>
{}    <script>
      const SAMPLE = "https://example.com/";
      const area = document.getElementById("notes");
      const call = (method, params) => window.pluginBridge.call(method, params);
      async function reload() {{
        try {{
          area.value = await call("fs.readText", {{ path: "NOTES.md" }});
        }} catch (_) {{
          area.value = "# Notes\n\n";
        }}
      }}
      document.getElementById("reload").addEventListener("click", reload);
      document.getElementById("save").addEventListener("click", async () => {{
        await call("fs.writeText", {{ path: "NOTES.md", text: area.value }});
        await call("ui.showToast", {{ message: "Saved NOTES.md" }});
      }});
      document.getElementById("copy").addEventListener("click", async () => {{
        await call("clipboard.writeText", {{ text: area.value }});
        await call("ui.showToast", {{ message: "Copied to clipboard" }});
      }});
      document.getElementById("fetch").addEventListener("click", async () => {{
        const answer = await call("net.fetch", {{ url: SAMPLE, method: "GET", timeoutMs: 8000 }});
        area.value = String(answer.text || "").trim() + "\n\n<!-- status " + answer.status + " -->";
      }});
      document.getElementById("docs").addEventListener("click", () => call("shell.openExternal", {{ url: SAMPLE }}));
      reload();
    </script>
  </body>
</html>
)~",
                     kPageStyle, kAppearanceScript);
}

// The views point at string literals, so a copy of this struct stays valid for the whole run. Id
// and version repeat what the package's manifest says, and a new version has to change the
// manifest, these fields and the file name together.
struct DemoPackage {
  std::string_view id;
  std::string_view version;
  std::string_view file_name;
};
constexpr DemoPackage kHello{"demo.hello", "0.2.0", "demo.hello-0.2.0.kivoplug"};
constexpr DemoPackage kNotes{"demo.workspace-notes", "0.1.0", "demo.workspace-notes-0.1.0.kivoplug"};

// The entry names are a contract with the manifest: "main" names main.js and "ui.panel" names
// renderer/index.html. Renaming one here without the other would leave the manifest pointing at
// nothing.
std::string package_bytes(const DemoPackage& p) {
  if (p.id == kHello.id)
    return make_zip({{"manifest.json", std::string(kHelloManifest)}, {"main.js", std::string(kHelloMain)},
                     {"renderer/index.html", hello_page()}});
  // Reached for whatever is not kHello, so a third package needs a branch of its own before this
  // line.
  return make_zip({{"manifest.json", std::string(kNotesManifest)}, {"main.js", std::string(kNotesMain)},
                   {"renderer/index.html", notes_page()}});
}

// The CRC-32 that ZIP records, in its bit-reversed form with one table lookup per byte. The table
// is built on the first call, and the initialisation of a static local is thread-safe. Empty input
// gives 0, and "123456789" gives 0xCBF43926, a handy check after a change.
uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Eight shifts work one byte through the polynomial: a set low bit shifts and then folds the
      // polynomial in, a clear one only shifts. For i = 1 the first round gives 0xEDB88320 and the
      // second 0x76DC4190.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Low byte first, as ZIP wants: 0x1234 is appended as 34 12. Bits above the sixteenth are dropped,
// so callers pass values below 65536.
void u16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so 0x04034B50 becomes 50 4B 03 04, the "PK" mark at the start of a
// local header.
void u32(std::string& s, uint32_t v) {
  u16(s, v & 0xFFFF);
  u16(s, v >> 16);
}

// The package is built here only to be measured and is then dropped. The permissions come from the
// caller and are not read from the manifest, so the two lists have to be kept equal by hand.
MarketVersion demo_version(const DemoPackage& p, const fs::path& dir, std::string changelog,
                           std::vector<std::string> permissions) {
  const std::string bytes = package_bytes(p);
  MarketVersion v;
  v.version = std::string(p.version);
  v.published_at = std::string(kPublished);
  v.changelog = std::move(changelog);
  v.min_kivo_desktop = ">=0.2.0";
  v.shasum = hash::sha256_hex(bytes);
  v.url = "file://" + unicode::to_valid_utf8((dir / p.file_name).string());
  v.size_bytes = bytes.size();
  v.permissions = std::move(permissions);
  return v;
}

}  // namespace

fs::path demo_packages_dir(const fs::path& data_dir) { return data_dir / "plugins" / "market" / "packages"; }

// Writes each file's local header and content to out while collecting its directory record in
// central, which can only follow the last file. One file "a" holding "hi" takes 30 + 1 + 2 = 33
// bytes, its directory record 46 + 1 = 47 and the end record 22, 102 in all. Names must be shorter
// than 65536 bytes, there may be at most 65535 files, and sizes and offsets must fit 32 bits, as
// no ZIP64 records are written. An empty list gives the end record alone.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, central;
  for (const auto& [name, content] : files) {
    // Taken before the header is appended, because the directory has to point at the header's
    // first byte.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(content);
    const uint32_t size = static_cast<uint32_t>(content.size());
    u32(out, 0x04034B50);
    u16(out, 20);  // version needed
    u16(out, 0);   // flags
    u16(out, 0);   // stored
    u16(out, 0);   // time
    u16(out, 0);   // date
    u32(out, crc);
    // Packed size, then unpacked size; they are equal because the content is stored uncompressed.
    u32(out, size);
    u32(out, size);
    u16(out, static_cast<uint32_t>(name.size()));
    u16(out, 0);  // extra length
    out += name;
    out += content;

    u32(central, 0x02014B50);
    u16(central, 20);  // made by
    u16(central, 20);  // needed
    // Flags, method, time and date, repeating the zeros of the local header.
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, static_cast<uint32_t>(name.size()));
    u16(central, 0);  // extra
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, 0);  // external attributes
    u32(central, offset);
    central += name;
  }
  // Has to be read before the directory is appended: it is where the directory starts, 33 in the
  // one-file example.
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054B50);
  // This disk's number and the disk where the directory starts, both 0 for an archive in one
  // piece.
  u16(out, 0);
  u16(out, 0);
  // Entries on this disk, then entries in total.
  u16(out, static_cast<uint32_t>(files.size()));
  u16(out, static_cast<uint32_t>(files.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

// Id and version must both match exactly. The archive is built anew on each call, so the caller
// owns the bytes.
std::optional<std::string> bundled_package_bytes(std::string_view plugin_id, std::string_view version) {
  for (const DemoPackage* p : {&kHello, &kNotes})
    if (p->id == plugin_id && p->version == version) return package_bytes(*p);
  return std::nullopt;
}

// Builds both packages on each call, since demo_version needs their bytes for the digest and size.
MarketCatalogFile built_in_catalog_at(const fs::path& data_dir) {
  const fs::path dir = demo_packages_dir(data_dir);
  MarketCatalogFile c;
  c.schema_version = 1;
  c.provider_id = "official";
  c.name = "KIVO-Desktop Official Plugins (bundled fallback)";
  c.homepage = std::string(kRepositoryPage);
  c.updated_at = std::string(kPublished);

  MarketCatalogEntry hello;
  hello.id = "demo.hello";
  hello.name = "Hello";
  hello.description = "Official sample plugin with panel, command, and echo tool.";
  hello.author = "KIVO-Desktop";
  hello.categories = {"demo", "official"};
  hello.verified = true;
  hello.downloads = 1280;
  hello.homepage = std::string(kRepositoryPage);
  hello.repository = std::string(kRepositoryPage);
  hello.readme_markdown = "# Hello\n\nOfficial demo plugin used by the local marketplace provider.";
  hello.safety_notes = "Low risk demo. Registers one agent tool and one panel.";
  // An update is judged by this list, which install.cpp passes to adjust_update, so it has to name
  // the same permissions as kHelloManifest.
  hello.versions.push_back(demo_version(kHello, dir, "Marketplace package with isolated panel bridge.",
                                        {"ui.panel", "agent.tool.register", "notify"}));

  MarketCatalogEntry notes;
  notes.id = "demo.workspace-notes";
  notes.name = "Workspace Notes";
  notes.description = "Read/write a notes file in the current workspace and fetch optional snippets.";
  notes.author = "KIVO-Desktop";
  notes.categories = {"productivity", "official"};
  notes.verified = true;
  notes.downloads = 420;
  notes.readme_markdown = "# Workspace Notes\n\nDemonstrates high-risk plugin capabilities with explicit grants.";
  notes.safety_notes = "Requests workspace write and network access. Review permissions before install.";
  notes.versions.push_back(demo_version(kNotes, dir, "Initial marketplace release.",
                                        {"ui.panel", "fs.read.workspace", "fs.write.workspace", "net.fetch",
                                         "shell.openExternal", "clipboard.read", "clipboard.write", "notify",
                                         "agent.tool.register"}));

  c.plugins.push_back(std::move(hello));
  c.plugins.push_back(std::move(notes));
  return c;
}

// The folder is made before the package is looked up, which is why an entry of another origin
// still gets its folder. Calling it again is harmless, as files already there are skipped.
void materialize_local_package_urls(const std::vector<MarketCatalogEntry>& entries) {
  for (const auto& e : entries)
    for (const auto& v : e.versions) {
      if (!v.url.starts_with("file://")) continue;
      const fs::path path(v.url.substr(7));  // literal: no percent-decoding
      if (auto ec = path.has_parent_path() ? files::create_private_dirs(path.parent_path()) : std::error_code())
        throw Error(fmt::format("create {}: {}", unicode::to_valid_utf8(path.parent_path().string()), ec.message()));
      std::error_code ec;
      // symlink_status does not follow links, so a link counts as present even when its target is
      // gone, and it is left alone.
      if (fs::exists(fs::symlink_status(path, ec))) continue;  // even a damaged file stays
      // Looked up by entry id and version, not by file name, so the bytes go to whatever path the
      // URL gives.
      const auto bytes = bundled_package_bytes(e.id, v.version);
      if (!bytes) continue;
      // Whole or not at all: a torn package would stay in place for good.
      files::write_atomic(path, *bytes);
    }
}

}  // namespace kivo::market
