// The student's side of the class call: joins the class's room on the
// platform's room server and, when its turn comes, sends the browser's camera
// and microphone and shows the teacher. The call is one to one and goes by
// turns: students are in the order they came into the room, and only the
// first of them sends, and only while the teacher is there. A student whose
// call ended goes to the back and waits again.
//
// Everyone is known by their id in the room, never by the name they give:
// the teacher's id comes from the platform (the teacher gets a new one for
// each entry), so no student can pass for the teacher, and two students of
// one name are two students.
(function () {
  'use strict';

  var PLUGIN = 'janus.plugin.videoroom';
  var $ = function (id) { return document.getElementById(id); };
  var state = $('state');
  var janus = null, publisher = null, muted = false;
  var info = null, myId = null;
  var publishing = false;      // our camera and microphone go to the room
  var inCall = false;          // the teacher's picture came while we sent
  var ended = false;           // the teacher ended our call: we wait again
  var ahead = {};              // students who came before us and are still here
  var teacherHere = false;     // the teacher (by id) is in the room
  var teachers = {};           // the teacher's feeds we receive: feed id -> handle
  var unknown = {};            // ids that came after we read the teacher's id
  var teacherGone = {};        // the teacher's ids of entries that ended
  var teacherStream = new MediaStream();

  function say(text) { state.textContent = text; console.log('[student] ' + text); }
  function isTeacher(id) { return !!info && !!info.teacherID && id === info.teacherID; }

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
    inCall = false;
    ended = false;
    teacherHere = false;
    ahead = {};
    teachers = {};
    unknown = {};
  }

  // What the student waits for, when not in the call.
  function showWaiting() {
    if (publishing) return;
    var text = Object.keys(ahead).length
      ? (teacherHere ? '老师正在与其他同学连麦，请稍候…' : '已排队，前面还有 ' + Object.keys(ahead).length + ' 位同学…')
      : '已就绪，等待老师开始连麦…';
    say(ended ? '老师已结束连麦，' + text : text);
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
        if (!on || teachers[feed] === undefined) return;
        teacherStream.addTrack(track);
        $('teacherVideo').srcObject = teacherStream;
        $('teacherAudio').srcObject = teacherStream;
        if (publishing) { inCall = true; ended = false; say('连麦中'); }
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
        info.classId = classId;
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

  // Our turn: nobody ahead and the teacher here.
  function maybePublish() {
    if (publishing || !publisher || Object.keys(ahead).length || !teacherHere) { showWaiting(); return; }
    publishing = true;
    say('正在打开摄像头…');
    var handle = publisher;
    handle.createOffer({
      tracks: [{ type: 'audio', capture: true, recv: false }, { type: 'video', capture: true, recv: false }],
      success: function (offer) { if (handle === publisher) handle.send({ message: { request: 'publish' }, jsep: offer }); },
      // A handle left meanwhile (the teacher went while the camera opened)
      // fails here: that says nothing of the handle we have now.
      error: function (e) {
        if (handle !== publisher) return;
        publishing = false;
        say('无法打开摄像头或麦克风：' + e);
      }
    });
  }

  // The teacher's id as the platform has it now: someone who came in may be
  // the teacher entering again.
  var teacherAsked = null;
  function refreshTeacher() {
    if (teacherAsked) return teacherAsked;
    teacherAsked = fetch('/call/teacher?classId=' + encodeURIComponent(info.classId),
                         { cache: 'no-store' })
      .then(function (r) { return r.json(); })
      .then(function (answer) { if (answer && answer.code === 0) info.teacherID = answer.value.teacherID; })
      .catch(function () {})
      .then(function () { teacherAsked = null; });
    return teacherAsked;
  }

  // Someone is in the room: the teacher (sending or only entered), or a
  // student, who is ahead of us only when here before us.
  function arrived(people, before) {
    var later = [];
    people.forEach(function (p) {
      var id = String(p.id);
      if (id === myId) return;
      if (isTeacher(id)) teacherArrived(id, p);
      else if (before) ahead[id] = true;
      else later.push(p);
    });
    if (!later.length) return;
    later.forEach(function (p) { unknown[String(p.id)] = p; });
    refreshTeacher().then(function () {
      later.forEach(function (p) {
        var id = String(p.id);
        if (!unknown[id]) return; // gone meanwhile
        delete unknown[id];
        if (isTeacher(id)) teacherArrived(id, p);
      });
      maybePublish();
    });
  }

  function teacherArrived(id, p) {
    if (teacherGone[id]) return; // on its way out: the next entry has a new id
    teacherHere = true;
    if (p.streams || p.publisher || p.audio_codec || p.video_codec) subscribe(id);
  }

  // Our call ended: we go to the back and wait, sending nothing, until our
  // turn comes again.
  function requeue() {
    var old = publisher;
    publisher = null;
    publishing = false;
    inCall = false;
    $('selfVideo').srcObject = null;
    Object.keys(teachers).forEach(unsubscribe);
    teacherHere = false;
    ahead = {};
    unknown = {};
    var again = function () { if (janus) enterRoom(); };
    if (old) old.detach({ success: again, error: again }); else again();
  }

  function gone(id) {
    delete unknown[id];
    if (isTeacher(id)) {
      // Its media gone or itself: this entry of the teacher's is over.
      teacherGone[id] = true;
      if (teachers[id]) unsubscribe(id);
      teacherHere = false;
      if (publishing) {
        if (inCall) { ended = true; say('老师已结束连麦'); }
        requeue();
        return;
      }
    }
    if (ahead[id]) delete ahead[id];
    maybePublish();
  }

  function enterRoom() {
    var room = info.roomID;
    myId = info.userID + '-' + Janus.randomString(8);
    var handle = null;
    janus.attach({
      plugin: PLUGIN,
      success: function (h) {
        handle = publisher = h;
        h.send({ message: { request: 'join', ptype: 'publisher', room: room, display: info.userID,
                            id: myId, token: info.userSig } });
      },
      error: function (e) { say('加入失败：' + e); },
      onmessage: function (msg, jsep) {
        if (handle !== publisher) return; // a handle we left
        if (msg.error) { say('加入失败：' + msg.error); return; }
        if (msg.videoroom === 'destroyed') { say('连麦房间已关闭'); janus.destroy(); return; }
        if (msg.leaving === 'ok' && msg.reason === 'kicked') { say('你已被移出连麦房间'); janus.destroy(); return; }
        if (msg.videoroom === 'joined') {
          $('leave').disabled = false;
          $('mute').disabled = false;
          // Those already here came first.
          arrived((msg.attendees || []).concat(msg.publishers || []), true);
          maybePublish();
          return;
        }
        if (msg.joining) arrived([msg.joining], false);
        if (msg.publishers) {
          // A feed of the teacher's now sends.
          msg.publishers.forEach(function (p) { if (isTeacher(String(p.id))) teacherArrived(String(p.id), p); });
          arrived(msg.publishers.filter(function (p) { return !isTeacher(String(p.id)); }), false);
          maybePublish();
        }
        if (msg.unpublished && msg.unpublished !== 'ok') gone(String(msg.unpublished));
        if (msg.leaving && msg.leaving !== 'ok') gone(String(msg.leaving));
        if (jsep) handle.handleRemoteJsep({ jsep: jsep });
      },
      onlocaltrack: function (track, on) {
        if (!on || track.kind !== 'video' || handle !== publisher) return;
        $('selfVideo').srcObject = new MediaStream([track]);
      }
    });
  }

  $('join').addEventListener('click', join);

  // "?classId=3101&name=li&auto=1" fills the form and joins at once. Without
  // a name each page makes one of its own: no two students share a default.
  var query = new URLSearchParams(location.search);
  $('name').value = query.get('name') || ('student' + Math.floor(1000 + Math.random() * 9000));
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
