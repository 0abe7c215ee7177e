/*
 * Turns two environment variables into scripts for the window. One stores a video address in a
 * page global; the other is a fixed probe that waits six seconds, then writes codec and graphics
 * support to the page title and posts the same line to a loopback port. When the global is empty
 * or absent, the probe stops after that report. Otherwise it plays the video muted and reports
 * once more, with whichever of error, played, rejected or timeout comes first.
 */
#include "main/diagnostics.hpp"

#include "common/text.hpp"

namespace desktop {
namespace {

// Everything lives inside the first timer's callback, so the page's globals stay untouched.
constexpr std::string_view kProbe =
    R"js(setTimeout(function(){try{var v=document.createElement("video"),q=function(t){return v.canPlayType(t)||"no"},p=function(l){try{fetch("http://127.0.0.1:3999/",{method:"POST",mode:"no-cors",body:l}).catch(function(){})}catch(x){}},r="MVDIAG sab="+typeof SharedArrayBuffer+" iso="+String(window.crossOriginIsolated)+" h264="+q('video/mp4; codecs="avc1.42E01E"')+" aac="+q('audio/mp4; codecs="mp4a.40.2"')+" vp9="+q('video/webm; codecs="vp9"')+" av1="+q('video/webm; codecs="av01.0.05M.08"')+" webgl2="+!!document.createElement("canvas").getContext("webgl2");document.title=r;p(r);var m=window.__MVDIAG_MP4;if(!m)return;v.muted=true;v.src=m;v.style.cssText="position:fixed;left:0;top:0;width:320px;z-index:99999";document.body.appendChild(v);var d=false,o=function(s){if(d)return;d=true;var l=r+" play="+s+" rs="+v.readyState+" w="+v.videoWidth+" err="+(v.error?String(v.error.message).slice(0,60):"none");document.title=l;p(l)};v.onerror=function(){o("error")};v.play().then(function(){setTimeout(function(){o("played")},2000)},function(f){setTimeout(function(){o("rejected:"+(f&&f.name)+":"+String(f&&f.message).slice(0,50))},2500)});setTimeout(function(){o("timeout")},9000)}catch(e){document.title="MVDIAG err "+e}},6000);)js";

}  // namespace

std::string script_string_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string literal = "\"";
  literal.reserve(text.size() + 2);
  // Byte by byte is character by character here: every byte of a multi-byte UTF-8
  // character is 0x80 or above and passes unchanged.
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative, pass as below 0x20 and index
    // kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      literal.push_back('\\');
      literal.push_back(c);
    } else if (byte < 0x20) {
      literal.append("\\u00");
      literal.push_back(kHex[byte >> 4]);
      literal.push_back(kHex[byte & 0xF]);
    } else {
      literal.push_back(c);
    }
  }
  literal.push_back('"');
  return literal;
}

std::string video_script(std::string_view video) {
  return "window.__MVDIAG_MP4=" + script_string_literal(video) + ";";
}

std::string_view probe_script() {
  return kProbe;
}

std::vector<std::string> diagnostics_scripts() {
  std::vector<std::string> scripts;
  // An empty value still adds a script, but the probe takes the empty string as no video.
  if (auto video = common::env_text("MERVANE_DIAG_MP4")) scripts.push_back(video_script(*video));
  if (common::env_text("MERVANE_DIAG")) scripts.emplace_back(kProbe);
  return scripts;
}

}  // namespace desktop
