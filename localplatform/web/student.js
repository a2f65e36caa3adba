// The student's side of the class call: joins the class's room on the
// platform's room server and, when its turn comes, sends the browser's camera
// and microphone and shows the teacher. The call is one to one and goes by
// turns: students are in the order they came into the room, and only the
// first of them sends, and only while the teacher is there. A student whose
// call ended goes to the back and waits again. One whose camera or microphone
// cannot open leaves the room at once, so that the next one's turn comes;
// one who does not send in time is put out of the room by the platform.
//
// Everyone is known by their id in the room, never by the name they give:
// the teacher's id comes from the platform, which gives it only while the
// teacher holds it in the room (the teacher gets a new one for each entry),
// so no student can pass for the teacher; students' ids start with
// "student_", and two students of one name are two students.
(function () {
  'use strict';

  var PLUGIN = 'janus.plugin.videoroom';
  var STUDENT = 'student_';
  var $ = function (id) { return document.getElementById(id); };
  var state = $('state');
  var janus = null, publisher = null, muted = false;
  var info = null, myId = null;
  var classId = '', name = '';
  var publishing = false;      // our turn: our camera and microphone go to the room
  var sent = false;            // the room takes what we send
  var teacherShown = false;    // the teacher's picture has its first frame
  var inCall = false;          // we said 连麦中
  var ended = false;           // the teacher ended our call: said until the teacher is back
  var sorted = false;          // those here before us are known as the teacher or not
  var ahead = {};              // students who came before us and are still here
  var teacherHere = false;     // the teacher (by id) is in the room
  var teachers = {};           // the teacher's feeds we receive: feed id -> handle
  var unknown = {};            // those not yet known as the teacher or not: id -> participant
  var before = {};             // of those, who was here before us
  var teacherGone = {};        // the teacher's ids of entries that ended
  var teacherStream = new MediaStream();
  var leaving = false;         // the student left: no reconnection
  var reconnectTimer = null;

  function say(text) { state.textContent = text; console.log('[student] ' + text); }
  function isTeacher(id) { return !!info && !!info.teacherID && id === info.teacherID && !teacherGone[id]; }
  function isStudent(id) { return id.indexOf(STUDENT) === 0; }

  var classesLoaded = fetch('/__state', { cache: 'no-store' }).then(function (r) { return r.json(); }).then(function (s) {
    ((s.demo && s.demo.classes) || []).forEach(function (c) {
      var o = document.createElement('option');
      o.value = c.id;
      o.textContent = c.name;
      $('classId').appendChild(o);
    });
  }).catch(function () { say('无法读取课程列表'); });

  // What the student sees: in the call, on the way to it, or waiting.
  function showState() {
    if (publishing) {
      if (sent && teacherShown) {
        inCall = true;
        ended = false;
        say('连麦中');
      } else {
        say(sent ? '正在接通老师…' : '正在打开摄像头…');
      }
      return;
    }
    var n = Object.keys(ahead).length;
    var text = n ? (teacherHere ? '老师正在与其他同学连麦，请稍候…' : '已排队，前面还有 ' + n + ' 位同学…')
      : '已就绪，等待老师开始连麦…';
    say(ended ? '老师已结束连麦，' + text : text);
  }

  // The room server's refusals, in words.
  function joinErrorText(msg) {
    switch (msg.error_code) {
    case 426: return '连麦房间不存在';
    case 429: case 433: return '没有进入连麦房间的许可';
    case 436: return '已在连麦房间中';
    default: return '连麦房间拒绝了加入（错误 ' + msg.error_code + '）';
    }
  }

  function mediaErrorText(e) {
    switch (e && e.name) {
    case 'NotAllowedError': case 'SecurityError': return '浏览器没有允许使用摄像头或麦克风';
    case 'NotFoundError': case 'OverconstrainedError': return '没有找到摄像头或麦克风';
    case 'NotReadableError': case 'AbortError': return '摄像头或麦克风正被其他程序占用';
    default: return '摄像头或麦克风无法使用';
    }
  }

  function resetCall() {
    teacherStream = new MediaStream();
    $('teacherVideo').srcObject = null;
    $('teacherAudio').srcObject = null;
    $('selfVideo').srcObject = null;
    publishing = false;
    sent = false;
    teacherShown = false;
    inCall = false;
    sorted = false;
    teacherHere = false;
    ahead = {};
    teachers = {};
    unknown = {};
    before = {};
  }

  // Our session ends here (the room hears of it when the server is there).
  function dropSession() {
    clearInterval(keepAliveTimer);
    var old = janus;
    janus = null;
    publisher = null;
    if (old) old.destroy({ cleanupHandles: true, notifyDestroyed: false });
    resetCall();
  }

  function stop(text) {
    clearTimeout(reconnectTimer);
    dropSession();
    ended = false;
    $('join').disabled = false;
    $('leave').disabled = true;
    $('mute').disabled = true;
    say(text);
  }

  // The room server went away (it is started again by the platform): we
  // enter again as soon as it is back.
  function lost(text) {
    if (leaving) return;
    dropSession();
    $('leave').disabled = false;
    say(text);
    clearTimeout(reconnectTimer);
    reconnectTimer = setTimeout(function () { connect(text); }, 2000);
  }

  // The student's room information: the room, the token and the teacher's
  // id now.
  function roomInfo() {
    return fetch('/call/room?classId=' + encodeURIComponent(classId) + '&role=student&name=' + encodeURIComponent(name),
                 { cache: 'no-store' })
      .catch(function () { throw { retry: true, text: '无法连接教学平台' }; })
      .then(function (r) { return r.json().catch(function () { return null; }); })
      .then(function (answer) {
        if (!answer || answer.code !== 0)
          throw { retry: !answer || answer.code >= 500, text: (answer && answer.msg) || '房间信息无效' };
        return answer.value;
      });
  }

  function join() {
    classId = $('classId').value;
    name = $('name').value.trim();
    leaving = false;
    ended = false;
    $('join').disabled = true;
    say('正在获取房间信息…');
    connect(null);
  }

  // `again`: what to say while it cannot connect (null: the first try, which
  // says why it cannot).
  function connect(again) {
    roomInfo().then(function (value) {
      if (leaving) return;
      info = value;
      Janus.init({ debug: false, dependencies: Janus.useDefaultDependencies(), callback: function () {
        var session = new Janus({
          server: info.server,
          token: info.userSig,
          success: function () { if (janus === session) { keepAlive(); enterRoom(); } },
          // The library's own text goes to the console only.
          error: function (e) {
            console.log('[student] room server: ' + e);
            if (janus === session || !janus) lost(again || '与连麦服务器的连接已断开，正在重新连接…');
          }
        });
        janus = session;
      } });
    }).catch(function (e) {
      if (leaving) return;
      if (again && e.retry) { lost(again); return; }
      say('无法加入：' + e.text);
      $('join').disabled = false;
    });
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

  // The teacher's picture counts from its first frame (its size is known then).
  function teacherFrame() {
    if (teacherShown || !$('teacherVideo').videoWidth || !$('teacherVideo').srcObject) return;
    teacherShown = true;
    showState();
  }
  $('teacherVideo').addEventListener('resize', teacherFrame);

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
      error: function (e) { delete teachers[feed]; console.log('[student] subscribe: ' + e); say('无法接收老师画面'); },
      onmessage: function (msg, jsep) {
        var handle = teachers[feed];
        if (msg.error) { console.log('[student] subscribe: ' + msg.error); say('无法接收老师画面'); return; }
        if (!jsep || !handle || handle === 'attaching') return;
        handle.createAnswer({
          jsep: jsep,
          tracks: [{ type: 'data' }],
          success: function (answer) {
            handle.send({ message: { request: 'start', room: info.roomID }, jsep: answer });
          },
          error: function (e) { console.log('[student] answer: ' + e); say('无法接收老师画面'); }
        });
      },
      onremotetrack: function (track, mid, on) {
        if (!on || teachers[feed] === undefined) return;
        teacherStream.addTrack(track);
        $('teacherVideo').srcObject = teacherStream;
        $('teacherAudio').srcObject = teacherStream;
        if (track.kind === 'video') teacherFrame();
      }
    });
  }

  function unsubscribe(feed) {
    var handle = teachers[feed];
    delete teachers[feed];
    if (handle && handle !== 'attaching') handle.detach();
    teacherStream = new MediaStream();
    teacherShown = false;
    $('teacherVideo').srcObject = null;
    $('teacherAudio').srcObject = null;
  }

  // Our turn: nobody ahead and the teacher here.
  function maybePublish() {
    if (publishing || !publisher || !sorted || Object.keys(ahead).length || !teacherHere) { showState(); return; }
    publishing = true;
    sent = false;
    showState();
    var handle = publisher;
    handle.createOffer({
      tracks: [{ type: 'audio', capture: true, recv: false }, { type: 'video', capture: true, recv: false }],
      success: function (offer) { if (handle === publisher) handle.send({ message: { request: 'publish' }, jsep: offer }); },
      // A handle left meanwhile (the teacher went while the camera opened)
      // fails here: that says nothing of the handle we have now. We cannot
      // send: the turn goes to the next one at once.
      error: function (e) {
        if (handle !== publisher) return;
        console.log('[student] camera or microphone: ' + (e && e.name) + ' ' + e);
        stop('无法打开摄像头或麦克风：' + mediaErrorText(e) + '。已让给下一位同学，可在允许后重新加入连麦');
      }
    });
  }

  // The teacher's id as the platform has it now, asked after what we saw
  // (its answer is never older than that). A second call while one is on
  // its way asks once more after it.
  var asking = null, askAgain = null;
  function refreshTeacher() {
    if (asking) {
      if (!askAgain) askAgain = asking.then(function () { askAgain = null; return refreshTeacher(); });
      return askAgain;
    }
    var ask = function () {
      if (!janus) return null;
      return roomInfo().then(function (value) { if (info) info.teacherID = value.teacherID; })
        .catch(function () { return new Promise(function (done) { setTimeout(done, 1000); }).then(ask); });
    };
    asking = Promise.resolve(ask()).then(function () { asking = null; });
    return asking;
  }

  // Someone is in the room: the teacher (sending or only entered), or a
  // student, who is ahead of us only when here before us.
  function arrived(people, wasHere) {
    people.forEach(function (p) {
      var id = String(p.id);
      if (id === myId || teacherGone[id]) return;
      if (isTeacher(id)) { teacherArrived(id, p); return; }
      unknown[id] = p;
      if (wasHere) before[id] = true;
    });
    var session = janus;
    refreshTeacher().then(function () {
      if (janus !== session) return;
      Object.keys(unknown).forEach(function (id) {
        var p = unknown[id];
        delete unknown[id];
        if (isTeacher(id)) teacherArrived(id, p);
        else if (before[id] && isStudent(id)) ahead[id] = true;
        delete before[id];
      });
      sorted = true;
      maybePublish();
    });
  }

  function teacherArrived(id, p) {
    if (teacherGone[id]) return; // on its way out: the next entry has a new id
    teacherHere = true;
    if (!publishing) ended = false;
    if (p.streams || p.publisher || p.audio_codec || p.video_codec) subscribe(id);
  }

  // Our call ended: we go to the back and wait, sending nothing, until our
  // turn comes again.
  function requeue() {
    var old = publisher;
    publisher = null;
    Object.keys(teachers).forEach(unsubscribe);
    resetCall();
    var again = function () { if (janus) enterRoom(); };
    if (old) old.detach({ success: again, error: again }); else again();
  }

  function gone(id) {
    delete unknown[id];
    delete before[id];
    if (teachers[id] || isTeacher(id)) {
      // Its media gone or itself: this entry of the teacher's is over.
      teacherGone[id] = true;
      if (teachers[id]) unsubscribe(id);
      teacherHere = false;
      if (publishing) {
        ended = inCall;
        requeue();
        showState();
        return;
      }
    }
    delete ahead[id];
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
      error: function (e) { console.log('[student] attach: ' + e); stop('加入失败：无法进入连麦房间'); },
      onmessage: function (msg, jsep) {
        if (handle !== publisher) return; // a handle we left
        if (msg.error) { stop('加入失败：' + joinErrorText(msg)); return; }
        if (msg.videoroom === 'destroyed') { stop('连麦房间已关闭'); return; }
        if (msg.leaving === 'ok' && msg.reason === 'kicked') {
          stop('没有及时开始发送画面，已轮到下一位同学。可以重新加入连麦');
          return;
        }
        if (msg.videoroom === 'joined') {
          $('leave').disabled = false;
          $('mute').disabled = false;
          // Those already here came first.
          arrived((msg.attendees || []).concat(msg.publishers || []), true);
          return;
        }
        if (msg.joining) arrived([msg.joining], false);
        if (msg.publishers) arrived(msg.publishers, false);
        if (msg.unpublished && msg.unpublished !== 'ok') gone(String(msg.unpublished));
        if (msg.leaving && msg.leaving !== 'ok') gone(String(msg.leaving));
        if (msg.kicked) gone(String(msg.kicked));
        if (jsep) handle.handleRemoteJsep({ jsep: jsep });
      },
      webrtcState: function (on) {
        if (handle !== publisher || !publishing) return;
        sent = on;
        showState();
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
    leaving = true;
    stop('已离开');
  });
  $('mute').addEventListener('click', function () {
    if (!publisher) return;
    muted = !muted;
    if (muted) publisher.muteAudio(); else publisher.unmuteAudio();
    $('mute').textContent = muted ? '取消静音' : '静音';
  });
})();
