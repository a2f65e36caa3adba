// The student's side of the class call: joins the class's room on the
// platform's room server with the browser's camera and microphone and shows
// the teacher. The call is one to one: a student who finds another student
// in the room waits (without sending) until those before them have left.
(function () {
  'use strict';

  var PLUGIN = 'janus.plugin.videoroom';
  var $ = function (id) { return document.getElementById(id); };
  var state = $('state');
  var janus = null, publisher = null, muted = false;
  var info = null, myId = null;
  var publishing = false;      // our camera and microphone go to the room
  var ahead = {};              // students who came before us and are still here
  var teachers = {};           // the teacher's feeds we receive: feed id -> handle
  var teacherStream = new MediaStream();

  function say(text) { state.textContent = text; console.log('[student] ' + text); }
  function isTeacher(p) { return /^teacher_/.test(p.display || ''); }
  function isStudent(p) { return /^student_/.test(p.display || ''); }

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
    publisher = null;
    publishing = false;
    ahead = {};
    teachers = {};
  }

  function inCallText() {
    return Object.keys(teachers).length ? '连麦中' : '已就绪，等待老师开始连麦…';
  }

  // One handle per feed, and only the teacher's.
  function subscribe(feed) {
    if (teachers[feed]) return;
    teachers[feed] = 'attaching';
    janus.attach({
      plugin: PLUGIN,
      success: function (handle) {
        if (teachers[feed] !== 'attaching') { handle.detach(); return; }
        teachers[feed] = handle;
        handle.send({ message: { request: 'join', ptype: 'subscriber', room: info.roomID, token: info.userSig,
                                 streams: [{ feed: feed }] } });
      },
      error: function (e) { delete teachers[feed]; say('无法接收老师画面：' + e); },
      onmessage: function (msg, jsep) {
        var handle = teachers[feed];
        if (msg.error) { say('无法接收老师画面：' + msg.error); return; }
        if (!jsep || !handle || handle === 'attaching') return;
        handle.createAnswer({
          jsep: jsep,
          tracks: [{ type: 'data' }],
          success: function (answer) {
            handle.send({ message: { request: 'start', room: info.roomID }, jsep: answer });
          },
          error: function (e) { say('无法接收老师画面：' + e); }
        });
      },
      onremotetrack: function (track, mid, on) {
        if (!on) return;
        teacherStream.addTrack(track);
        $('teacherVideo').srcObject = teacherStream;
        $('teacherAudio').srcObject = teacherStream;
        if (publishing) say('连麦中');
      }
    });
  }

  function unsubscribe(feed) {
    var handle = teachers[feed];
    delete teachers[feed];
    if (handle && handle !== 'attaching') handle.detach();
    teacherStream = new MediaStream();
    $('teacherVideo').srcObject = null;
    $('teacherAudio').srcObject = null;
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
        info = answer.value;
        Janus.init({ debug: false, dependencies: Janus.useDefaultDependencies(), callback: function () {
          janus = new Janus({
            server: info.server,
            token: info.userSig,
            success: function () { keepAlive(); enterRoom(); },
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
  function keepAlive() {
    clearInterval(keepAliveTimer);
    keepAliveTimer = setInterval(function () {
      if (!janus || !janus.getSessionId()) { clearInterval(keepAliveTimer); return; }
      fetch(info.server + '/' + janus.getSessionId(), {
        method: 'POST',
        body: JSON.stringify({ janus: 'keepalive', transaction: Janus.randomString(12), token: info.userSig })
      }).catch(function () {});
    }, 4000);
  }

  function publish() {
    if (publishing || !publisher) return;
    publishing = true;
    say('正在打开摄像头…');
    publisher.createOffer({
      tracks: [{ type: 'audio', capture: true, recv: false }, { type: 'video', capture: true, recv: false }],
      success: function (offer) { publisher.send({ message: { request: 'publish' }, jsep: offer }); },
      error: function (e) { publishing = false; say('无法打开摄像头或麦克风：' + e); }
    });
  }

  // Who is in the room: the teacher's feeds are received; students who were
  // here before us are waited for.
  function arrived(people, sending, before) {
    people.forEach(function (p) {
      if (p.id === myId) return;
      if (sending && isTeacher(p)) subscribe(p.id);
      if (before && isStudent(p)) ahead[p.id] = true;
    });
  }

  function gone(id) {
    if (teachers[id]) {
      unsubscribe(id);
      if (publishing) say('老师已结束连麦');
    }
    if (ahead[id]) {
      delete ahead[id];
      if (!Object.keys(ahead).length) publish();
    }
  }

  function enterRoom() {
    var room = info.roomID;
    myId = info.userID + '-' + Janus.randomString(8);
    janus.attach({
      plugin: PLUGIN,
      success: function (handle) {
        publisher = handle;
        handle.send({ message: { request: 'join', ptype: 'publisher', room: room, display: info.userID,
                                 id: myId, token: info.userSig } });
      },
      error: function (e) { say('加入失败：' + e); },
      onmessage: function (msg, jsep) {
        if (msg.error) { say('加入失败：' + msg.error); return; }
        if (msg.videoroom === 'destroyed') { say('连麦房间已关闭'); janus.destroy(); return; }
        if (msg.leaving === 'ok' && msg.reason === 'kicked') { say('你已被移出连麦房间'); janus.destroy(); return; }
        if (msg.videoroom === 'joined') {
          $('leave').disabled = false;
          $('mute').disabled = false;
          // Those already here came first.
          arrived(msg.attendees || [], false, true);
          arrived(msg.publishers || [], true, true);
          if (Object.keys(ahead).length) say('老师正在与其他同学连麦，请稍候…');
          else publish();
          return;
        }
        arrived(msg.publishers || [], true, false);
        if (msg.unpublished && msg.unpublished !== 'ok') gone(msg.unpublished);
        if (msg.leaving && msg.leaving !== 'ok') gone(msg.leaving);
        if (jsep) publisher.handleRemoteJsep({ jsep: jsep });
        if (msg.configured === 'ok' && publishing) say(inCallText());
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
