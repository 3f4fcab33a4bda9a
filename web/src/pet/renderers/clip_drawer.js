// Draws the clip pet on its WebGL canvas: a video frame, whose upper part holds the premultiplied
// picture and lower part its opacity, put back together by a shader; or a kept frame, a texture
// copied from the canvas earlier, drawn back pixel for pixel. Also places the canvas in the host
// and reads its pixels back for hit tests. There is no 2D fallback: without WebGL the constructor
// throws, and the page puts another pet in its place.
//
// A video frame is put together off screen first and reaches the canvas only when it shows
// something: WebKitGTK now and then uploads a video frame as an empty picture, without an error
// (after a loop's wrap, a seek or a new clip). Drawn, that frame was an empty window; kept, an
// empty frame on every pass of the loop.

import { OPAQUE_MIN, anyOpaque, layoutUniform } from './clip_timing.js';

const VERTEX_SHADER = `
attribute vec2 a_position;
varying vec2 v_uv;
void main() {
  v_uv = vec2((a_position.x + 1.0) * 0.5, (1.0 - a_position.y) * 0.5);
  gl_Position = vec4(a_position, 0.0, 1.0);
}`;

// The colour picture is premultiplied: no channel may exceed the opacity, which also removes what
// is left of the green backdrop at the edges; green above both other channels is pulled back.
const FRAGMENT_SHADER = `
precision mediump float;
uniform sampler2D u_video;
uniform vec2 u_layout;
varying vec2 v_uv;
void main() {
  vec3 colour = texture2D(u_video, vec2(v_uv.x, v_uv.y * u_layout.x)).rgb;
  float opacity = texture2D(u_video, vec2(v_uv.x, u_layout.y + v_uv.y * u_layout.x)).r;
  colour = min(colour, vec3(opacity));
  float spill = colour.g - max(colour.r, colour.b);
  if (spill > 0.0) colour.g -= 0.7 * spill;
  gl_FragColor = vec4(colour, opacity);
}`;

// A kept frame is a copy of the canvas, rows from the bottom, drawn back pixel for pixel.
const KEPT_SHADER = `
precision mediump float;
uniform sampler2D u_frame;
varying vec2 v_uv;
void main() {
  gl_FragColor = texture2D(u_frame, vec2(v_uv.x, 1.0 - v_uv.y));
}`;

function compile(gl, type, source) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(`shader: ${gl.getShaderInfoLog(shader)}`);
  return shader;
}

function link(gl, vertex, fragment) {
  const program = gl.createProgram();
  gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, vertex));
  gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, fragment));
  gl.bindAttribLocation(program, 0, 'a_position');
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(`shader program: ${gl.getProgramInfoLog(program)}`);
  return program;
}

// A new texture, bound, that samples with `filter` and clamps at its edges.
function pictureTexture(gl, filter) {
  const texture = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, texture);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  return texture;
}

export function place(element, fit) {
  const s = element.style;
  s.position = 'absolute';
  s.left = `${fit.left}px`;
  s.top = `${fit.top}px`;
  s.width = `${fit.width}px`;
  s.height = `${fit.height}px`;
}

export class ClipDrawer {
  // Throws (after logging "WebGL 不可用") when the canvas gives no WebGL context.
  constructor(canvas, log = console) {
    this.canvas = canvas;
    // Hit tests read the canvas back, so its drawing buffer is kept between frames.
    const gl = canvas.getContext('webgl', { premultipliedAlpha: true, alpha: true, preserveDrawingBuffer: true, antialias: false });
    if (!gl) {
      log.warn('WebGL 不可用');
      throw new Error('WebGL 不可用');
    }
    this.program = link(gl, VERTEX_SHADER, FRAGMENT_SHADER);
    this.keptProgram = link(gl, VERTEX_SHADER, KEPT_SHADER);
    gl.useProgram(this.keptProgram);
    gl.uniform1i(gl.getUniformLocation(this.keptProgram, 'u_frame'), 0);
    gl.useProgram(this.program);
    this.quad = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, this.quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    this.texture = pictureTexture(gl, gl.LINEAR);
    // Where a video frame is put together before it may go on the canvas.
    this.frame = pictureTexture(gl, gl.NEAREST);
    this.frameBuffer = gl.createFramebuffer();
    this.frameSize = null;
    gl.uniform1i(gl.getUniformLocation(this.program, 'u_video'), 0);
    this.layout = gl.getUniformLocation(this.program, 'u_layout');
    gl.disable(gl.BLEND);
    gl.clearColor(0, 0, 0, 0);
    this.gl = gl;
    this.fit = null;
  }

  // Draws the video's current frame on the canvas sized and placed by `fit` (from canvasFit) for
  // video frames `videoHeight` rows high. False, and the canvas left as it was, when the frame
  // cannot be uploaded or shows nothing. A new fit (another object than the last drawn) resizes
  // the canvas, which clears it: only once the frame is known to be good.
  drawVideo(video, fit, videoHeight) {
    const gl = this.gl;
    gl.useProgram(this.program);
    gl.uniform2f(this.layout, ...layoutUniform(videoHeight));
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    try {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, video);
    } catch {
      return false;
    }
    if (gl.getError() !== gl.NO_ERROR) return false;
    const { backingWidth: width, backingHeight: height } = fit;
    this.sizeFrame(width, height);
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.frameBuffer);
    gl.viewport(0, 0, width, height);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.drawArrays(gl.TRIANGLES, 0, 6);
    const pixels = this.read({ x: 0, y: 0, width, height });
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    if (!pixels || !anyOpaque(pixels, OPAQUE_MIN)) return false;
    if (fit !== this.fit) {
      this.fit = fit;
      this.canvas.width = width;
      this.canvas.height = height;
      place(this.canvas, fit);
    }
    this.drawKept(this.frame);
    return true;
  }

  sizeFrame(width, height) {
    if (this.frameSize?.[0] === width && this.frameSize[1] === height) return;
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.frame);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.frameBuffer);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, this.frame, 0);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    this.frameSize = [width, height];
  }

  drawKept(texture) {
    const gl = this.gl;
    gl.viewport(0, 0, this.canvas.width, this.canvas.height);
    gl.useProgram(this.keptProgram);
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.drawArrays(gl.TRIANGLES, 0, 6);
  }

  // The last video frame uploaded, kept at the video's full size, is given up (a software GL
  // keeps it in the page's own memory); the next upload sizes it again.
  releaseUpload() {
    const gl = this.gl;
    if (!gl) return;
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
  }

  // A copy of what the canvas shows now, as a texture; null when it cannot be made.
  keepCanvas() {
    const gl = this.gl;
    const texture = pictureTexture(gl, gl.NEAREST);
    gl.copyTexImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 0, 0, this.canvas.width, this.canvas.height, 0);
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    if (gl.getError() !== gl.NO_ERROR) {
      gl.deleteTexture(texture);
      return null;
    }
    return texture;
  }

  dropTexture(texture) {
    if (texture) this.gl?.deleteTexture(texture);
  }

  // The RGBA bytes of a block of the canvas (rows from the bottom); null when the read fails.
  read({ x, y, width, height }) {
    const gl = this.gl;
    try {
      const pixels = new Uint8Array(width * height * 4);
      gl.readPixels(x, y, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
      return gl.getError() === gl.NO_ERROR ? pixels : null;
    } catch {
      return null;
    }
  }

  destroy() {
    const gl = this.gl;
    if (!gl) return;
    gl.deleteTexture(this.texture);
    gl.deleteTexture(this.frame);
    gl.deleteFramebuffer(this.frameBuffer);
    gl.deleteBuffer(this.quad);
    gl.deleteProgram(this.program);
    gl.deleteProgram(this.keptProgram);
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    this.gl = null;
  }
}
