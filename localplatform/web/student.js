// The student's side of the class call: joins the class's room on the
// platform's room server with the browser's camera and microphone and shows
// the teacher.
(function () {
  'use strict';

  var PLUGIN = 'janus.plugin.videoroom';
  var $ = function (id) { return document.getElementById(id); };
  var state = $('state');
  var janus = null, publisher = null, subscriber = null, muted = false;
  var teacherStream = new MediaStream();

  function say(text) { state.textContent = text; console.log('[student] ' + text); }

  var classesLoaded = fetch('/__state', { cache: 'no-store' }).then(function (r) { return r.json(); }).then(function (s) {
    ((s.demo && s.demo.classes) || []).forEach(function (c) {
      var o = document.createElement('option');
      o.value = c.id;
      o.textContent = c.name;
      $('classId').appendChild(o);
    });
  }).catch(function () { say('无法读取课程列表'); });

  function reset() {
    $('join').disabled = false;
    $('leave').disabled = true;
    $('mute').disabled = true;
    teacherStream = new MediaStream();
    $('teacherVideo').srcObject = null;
    $('selfVideo').srcObject = null;
    publisher = subscriber = null;
  }

  function subscribe(room, feed) {
    janus.attach({
      plugin: PLUGIN,
      success: function (handle) {
        subscriber = handle;
        handle.send({ message: { request: 'join', ptype: 'subscriber', room: room, streams: [{ feed: feed }] } });
      },
      error: function (e) { say('无法接收老师画面：' + e); },
      onmessage: function (msg, jsep) {
        if (!jsep) return;
        subscriber.createAnswer({
          jsep: jsep,
          tracks: [{ type: 'data' }],
          success: function (answer) {
            subscriber.send({ message: { request: 'start', room: room }, jsep: answer });
          },
          error: function (e) { say('无法接收老师画面：' + e); }
        });
      },
      onremotetrack: function (track, mid, on) {
        if (!on) return;
        say('收到老师的' + (track.kind === 'video' ? '画面' : '声音'));
        teacherStream.addTrack(track);
        $('teacherVideo').srcObject = teacherStream;
        $('teacherAudio').srcObject = teacherStream;
      }
    });
  }

  function join() {
    var classId = $('classId').value;
    var name = $('name').value.trim();
    $('join').disabled = true;
    say('正在获取房间信息…');
    fetch('/call/room?classId=' + encodeURIComponent(classId) + '&role=student&name=' + encodeURIComponent(name),
          { cache: 'no-store' })
      .then(function (r) { return r.json(); })
      .then(function (answer) {
        if (!answer || answer.code !== 0) throw new Error((answer && answer.msg) || '房间信息无效');
        var info = answer.value;
        Janus.init({ debug: false, dependencies: Janus.useDefaultDependencies(), callback: function () {
          janus = new Janus({
            server: info.server,
            token: info.userSig,
            success: function () { keepAlive(info); enterRoom(info); },
            error: function (e) { say('连麦服务器连接失败：' + e); reset(); },
            destroyed: function () { reset(); }
          });
        } });
      })
      .catch(function (e) { say('无法加入：' + e.message); $('join').disabled = false; });
  }

  // Over HTTP the library sends no keepalives of its own, and the room
  // server drops a session after 10 s without a request.
  var keepAliveTimer = null;
  function keepAlive(info) {
    clearInterval(keepAliveTimer);
    keepAliveTimer = setInterval(function () {
      if (!janus || !janus.getSessionId()) { clearInterval(keepAliveTimer); return; }
      fetch(info.server + '/' + janus.getSessionId(), {
        method: 'POST',
        body: JSON.stringify({ janus: 'keepalive', transaction: Janus.randomString(12), token: info.userSig })
      }).catch(function () {});
    }, 4000);
  }

  function enterRoom(info) {
    var room = info.roomID;
    janus.attach({
      plugin: PLUGIN,
      success: function (handle) {
        publisher = handle;
        handle.send({ message: { request: 'join', ptype: 'publisher', room: room, display: info.userID,
                                 id: info.userID + '-' + Janus.randomString(8) } });
      },
      error: function (e) { say('加入失败：' + e); },
      onmessage: function (msg, jsep) {
        if (msg.error) { say('加入失败：' + msg.error); return; }
        if (msg.videoroom === 'joined') {
          say('已加入，正在打开摄像头…');
          $('leave').disabled = false;
          $('mute').disabled = false;
          publisher.createOffer({
            tracks: [{ type: 'audio', capture: true, recv: false }, { type: 'video', capture: true, recv: false }],
            success: function (offer) { publisher.send({ message: { request: 'publish' }, jsep: offer }); },
            error: function (e) { say('无法打开摄像头或麦克风：' + e); }
          });
        }
        (msg.publishers || []).forEach(function (p) {
          if (!subscriber) subscribe(room, p.id);
        });
        if (msg.unpublished || msg.leaving) {
          if (subscriber) { subscriber.detach(); subscriber = null; }
          teacherStream = new MediaStream();
          $('teacherVideo').srcObject = null;
          say('老师已离开连麦');
        }
        if (jsep) publisher.handleRemoteJsep({ jsep: jsep });
        if (msg.configured === 'ok') say('连麦中');
      },
      onlocaltrack: function (track, on) {
        if (!on || track.kind !== 'video') return;
        $('selfVideo').srcObject = new MediaStream([track]);
      }
    });
  }

  $('join').addEventListener('click', join);

  // "?classId=3101&name=li&auto=1" fills the form and joins at once.
  var query = new URLSearchParams(location.search);
  if (query.get('name')) $('name').value = query.get('name');
  classesLoaded.then(function () {
    if (query.get('classId')) $('classId').value = query.get('classId');
    if (query.get('auto') === '1') join();
  });
  $('leave').addEventListener('click', function () {
    if (publisher) publisher.send({ message: { request: 'leave' } });
    if (janus) janus.destroy();
    say('已离开');
  });
  $('mute').addEventListener('click', function () {
    if (!publisher) return;
    muted = !muted;
    if (muted) publisher.muteAudio(); else publisher.unmuteAudio();
    $('mute').textContent = muted ? '取消静音' : '静音';
  });
})();
