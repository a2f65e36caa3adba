// Teacher pages of the local platform: one page, hash routes. Each route
// talks to the program through its bridge object on the web channel; opened
// in a plain browser the pages still show and only note the missing bridge.
(function () {
  'use strict';

  var cfg = window.ZT_CONFIG || {
    auto: false, autoDocument: false, autoRoom: false, autoDeviceCheck: false,
    webBase: location.origin + '/#/',
    demo: { teacher: {}, schools: [], classes: [], documents: [] }
  };
  var demo = cfg.demo;
  var app = document.getElementById('app');

  // ---------- small helpers ----------
  function el(tag, attrs, children) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'text') e.textContent = attrs[k];
      else if (k === 'onclick') e.addEventListener('click', attrs[k]);
      else e.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function (c) { if (c) e.appendChild(c); });
    return e;
  }

  function note(text) {
    console.log('[platform] ' + text);
    var n = document.getElementById('note');
    n.textContent = text;
    n.hidden = false;
  }

  // Page events go to the server one after the other, so that its request
  // log keeps their order.
  var logChain = Promise.resolve();
  function pagelog(fields) {
    var q = new URLSearchParams(fields).toString();
    logChain = logChain.then(function () {
      return fetch('/__pagelog?' + q, { cache: 'no-store' }).catch(function () {});
    });
    return logChain;
  }

  function pad(n) { return String(n).padStart(2, '0'); }
  // Seconds since 1970 as Beijing time "yyyy-MM-dd HH:mm".
  // In the machine's own time zone, as the studio shows the class time.
  function formatTime(sec) {
    var d = new Date(sec * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) +
      ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  function findClass(id) {
    return demo.classes.filter(function (c) { return c.id === id; })[0] || null;
  }

  function storageGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  function storageSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { console.log('[platform] storage: ' + e); }
  }

  // ---------- bridge ----------
  var channel = null;
  function bridgeObjects() {
    if (!channel) {
      channel = new Promise(function (resolve) {
        if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
          resolve(null);
          return;
        }
        new QWebChannel(qt.webChannelTransport, function (ch) { resolve(ch.objects); });
      });
    }
    return channel;
  }

  function bridgeObject(name) {
    return bridgeObjects().then(function (objects) {
      var o = objects && objects[name];
      // For tests and curious readers: whether this page reached the object.
      document.documentElement.setAttribute('data-bridge-' + name.toLowerCase(), o ? 'connected' : 'missing');
      if (!o) note('未连接到客户端（缺少桥接对象 ' + name + '），页面以浏览器模式显示。');
      return o || null;
    });
  }

  // Calls a slot and resolves once the program has run it.
  function invoke(obj, slot, args) {
    return new Promise(function (resolve) {
      if (!obj || typeof obj[slot] !== 'function') {
        console.log('[platform] skipped bridge call ' + slot);
        resolve(undefined);
        return;
      }
      obj[slot].apply(obj, (args || []).concat([resolve]));
    });
  }

  function page(title, cls) {
    document.title = title;
    app.textContent = '';
    app.className = cls || '';
  }

  // ---------- sign-in and class list ----------
  var signedIn = false;
  var loginWindow = null;
  var autoStarted = false;

  function pageLogin() {
    page('晨光教学平台 - 教师登录', 'login');
    var had = storageGet('zt_reportLog') !== null;
    pagelog({ page: 'login', event: 'load', zt_reportLog: had ? 'present' : 'absent' });
    storageSet('zt_reportLog', JSON.stringify({ uid: demo.teacher.userId, loadedAt: Date.now() }));

    bridgeObject('loginWindow').then(function (lw) {
      loginWindow = lw;
      if (cfg.auto && lw && !autoStarted) {
        autoStarted = true;
        autoRun();
      }
    });
    if (signedIn) showClassList(); else showSignIn();
  }

  function callLogin(slot, args) {
    return invoke(loginWindow, slot, args).then(function () {
      if (loginWindow) pagelog({ page: 'login', event: 'call', slot: slot });
    });
  }

  function showSignIn() {
    var account = el('input', { id: 'account', value: demo.teacher.account || '', autocomplete: 'off' });
    var password = el('input', { id: 'password', type: 'password', value: '123456' });
    var button = el('button', { id: 'loginButton', class: 'primary', text: '登录', onclick: function () {
      button.disabled = true;
      signIn().then(showClassList, function (e) { button.disabled = false; note(e.message); });
    } });
    app.appendChild(el('div', { class: 'card signin' }, [
      el('h1', { text: '晨光教学平台' }),
      el('p', { class: 'muted', text: '教师登录' }),
      el('label', { text: '账号' }), account,
      el('label', { text: '密码' }), password,
      button,
      el('a', { href: '#', class: 'link', text: '切换学校', onclick: openSwitchSchool })
    ]));
  }

  // The platform's own sign-in first (the call's room information needs it),
  // then the program is told who signed in.
  function signIn() {
    var account = document.getElementById('account');
    var password = document.getElementById('password');
    return fetch('/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, credentials: 'same-origin',
      body: JSON.stringify({ account: account ? account.value : demo.teacher.account,
                             password: password ? password.value : '' })
    }).then(function (r) {
      pagelog({ page: 'login', event: 'signIn', status: r.status });
      if (!r.ok) throw new Error(r.status === 401 ? '账号或密码错误' : '登录失败（' + r.status + '）');
    }).then(function () { return callLogin('resize', [1024, 680]); })
      .then(function () { return callLogin('setJiGouId', [demo.teacher.jiGouId]); })
      .then(function () { return callLogin('setUserId', [demo.teacher.userId]); })
      .then(function () { signedIn = true; });
  }

  function enterClass(c) {
    return callLogin('openLiveWindow', [c.name, c.time, c.id, c.openClass]);
  }

  function openChat(c) {
    return callLogin('openChatWindow', [c.id]);
  }

  function autoRun() {
    var first = demo.classes[0];
    signIn()
      .then(function () { showClassList(); return openChat(first); })
      .then(function () { return openChat(first); })
      .then(function () { return enterClass(first); });
  }

  function openSwitchSchool(ev) {
    if (ev) ev.preventDefault();
    var url = cfg.webBase + 'switchSchool';
    bridgeObject('zentaApp').then(function (za) {
      if (za) invoke(za, 'openInBrowser', [url]);
      else location.hash = '#/switchSchool';
    });
  }

  function showClassList() {
    if (!/^#?\/?$/.test(location.hash) && location.hash !== '') return;
    app.textContent = '';
    var t = demo.teacher;
    var rows = demo.classes.map(function (c) {
      return el('li', { class: 'class', 'data-id': String(c.id) }, [
        el('div', { class: 'grow' }, [
          el('div', { class: 'name', text: c.name }),
          el('div', { class: 'muted', text: '开课时间：' + formatTime(c.time) })
        ]),
        c.openClass ? el('span', { class: 'tag', text: '公开课' }) : null,
        el('button', { class: 'chat', text: '聊天室', onclick: function () { openChat(c); } }),
        el('button', { class: 'primary enter', text: '进入课堂', onclick: function () { enterClass(c); } })
      ]);
    });
    app.appendChild(el('div', { class: 'card classes' }, [
      el('div', { class: 'header' }, [
        el('h2', { class: 'grow', text: '我的课程' }),
        el('span', { class: 'muted', text: t.name + ' · ' + t.school }),
        el('a', { href: '#', class: 'link', text: '切换学校', onclick: openSwitchSchool })
      ]),
      el('ul', { id: 'classList' }, rows)
    ]));
  }

  // ---------- switch school ----------
  function pageSwitchSchool() {
    page('切换学校', 'switch');
    var msg = el('p', { class: 'muted', text: '请选择要进入的学校。' });
    var items = demo.schools.map(function (s) {
      return el('li', { class: 'class' }, [
        el('div', { class: 'grow name', text: s.name }),
        s.jiGouId === demo.teacher.jiGouId ? el('span', { class: 'tag', text: '当前' }) : null,
        el('button', { class: 'primary', text: '进入', onclick: function () {
          msg.textContent = '已切换到「' + s.name + '」，请回到客户端重新登录。';
        } })
      ]);
    });
    app.appendChild(el('div', { class: 'card' }, [el('h2', { text: '切换学校' }), msg, el('ul', {}, items)]));
  }

  // ---------- device check ----------
  function pageDeviceCheck() {
    page('设备检测', 'device');
    var video = el('video', { autoplay: '', muted: '', playsinline: '' });
    var camState = el('span', { id: 'cameraState', text: '检测中…' });
    var micState = el('span', { id: 'micState', text: '检测中…' });
    var level = el('div', { class: 'level-bar' });
    var done = el('button', { id: 'doneButton', class: 'primary', text: '检测完成' });
    app.appendChild(el('div', { class: 'card device' }, [
      el('h2', { text: '设备检测' }),
      el('div', { class: 'row' }, [
        el('div', { class: 'preview' }, [video]),
        el('div', { class: 'grow' }, [
          el('p', {}, [el('b', { text: '摄像头：' }), camState]),
          el('p', {}, [el('b', { text: '麦克风：' }), micState]),
          el('div', { class: 'level' }, [level]),
          el('p', { class: 'muted', text: '能看到自己的画面、说话时音量条跳动，即表示设备正常。' }),
          done
        ])
      ])
    ]));

    var streams = [];
    window.addEventListener('pagehide', function () {
      streams.forEach(function (s) { s.getTracks().forEach(function (t) { t.stop(); }); });
    });
    function open(kind, label) {
      if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
        label.textContent = '当前环境不支持设备访问';
        pagelog({ page: 'testingDevice', event: 'media', kind: kind, result: 'unsupported' });
        return Promise.resolve(null);
      }
      var c = kind === 'video' ? { video: true } : { audio: true };
      return navigator.mediaDevices.getUserMedia(c).then(function (s) {
        streams.push(s);
        label.textContent = '正常';
        pagelog({ page: 'testingDevice', event: 'media', kind: kind, result: 'ok' });
        return s;
      }, function (e) {
        // The teacher reads Chinese; the browser's error name goes to the log only.
        var reasons = { NotFoundError: '未检测到可用设备', NotAllowedError: '没有使用设备的权限',
                        NotReadableError: '设备被占用，无法打开' };
        label.textContent = reasons[e.name] || '无法打开设备';
        pagelog({ page: 'testingDevice', event: 'media', kind: kind, result: e.name });
        return null;
      });
    }
    var media = Promise.all([
      open('video', camState).then(function (s) { if (s) video.srcObject = s; }),
      open('audio', micState).then(function (s) { if (s) meter(s, level); })
    ]);

    bridgeObject('deviceCheckWindow').then(function (dc) {
      done.addEventListener('click', function () {
        pagelog({ page: 'testingDevice', event: 'accepted' });
        invoke(dc, 'accepted');
      });
      if (cfg.autoDeviceCheck && dc) {
        var limit = new Promise(function (r) { setTimeout(r, 3000); });
        Promise.race([media, limit]).then(function () { done.click(); });
      }
    });
  }

  function meter(stream, bar) {
    try {
      var ctx = new AudioContext();
      var analyser = ctx.createAnalyser();
      ctx.createMediaStreamSource(stream).connect(analyser);
      var data = new Uint8Array(analyser.fftSize);
      (function tick() {
        analyser.getByteTimeDomainData(data);
        var peak = 0;
        for (var i = 0; i < data.length; i++) peak = Math.max(peak, Math.abs(data[i] - 128));
        bar.style.width = Math.min(100, peak * 100 / 64) + '%';
        requestAnimationFrame(tick);
      })();
    } catch (e) { console.log('[platform] meter: ' + e); }
  }

  // ---------- class sharing ----------
  function pageShare(route) {
    page('分享课程', 'share');
    var id = parseInt(route.params.get('id'), 10);
    var open = route.params.get('course_type') === '2';
    var c = findClass(id) || { id: id, name: '课程 ' + id, time: 0, openClass: open };
    var link = cfg.webBase + 'liveShare?id=' + id + '&course_type=' + (open ? 2 : 1);
    var canvas = el('canvas', { width: '480', height: '270', id: 'poster' });
    drawPoster(canvas, c, open);
    var status = el('p', { class: 'muted', id: 'shareStatus', text: '' });
    var linkBox = el('input', { id: 'shareLink', value: link, readonly: '' });
    app.appendChild(el('div', { class: 'card share' }, [
      el('h2', { text: '分享课程' }),
      el('div', { class: 'row' }, [
        canvas,
        el('div', { class: 'grow' }, [
          el('p', {}, [el('b', { text: c.name })]),
          el('p', { class: 'muted', text: (open ? '公开课' : '普通课') + (c.time ? ' · ' + formatTime(c.time) : '') }),
          el('label', { text: '课程链接' }), linkBox,
          el('button', { text: '复制链接', onclick: function () {
            linkBox.select();
            var ok = false;
            try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
            status.textContent = ok ? '链接已复制' : '请手动复制链接';
          } }),
          el('button', { id: 'downloadButton', class: 'primary', text: '下载分享图', onclick: function () {
            var a = el('a', { href: canvas.toDataURL('image/png'), download: 'share.png' });
            document.body.appendChild(a);
            a.click();
            a.remove();
            status.textContent = '分享图已开始下载';
            pagelog({ page: 'liveShare', event: 'download', id: id });
          } }),
          status
        ])
      ])
    ]));
  }

  function drawPoster(canvas, c, open) {
    var g = canvas.getContext('2d');
    var grad = g.createLinearGradient(0, 0, 480, 270);
    grad.addColorStop(0, '#2f5d8a');
    grad.addColorStop(1, '#3d7a4a');
    g.fillStyle = grad;
    g.fillRect(0, 0, 480, 270);
    g.fillStyle = '#ffffff';
    g.font = 'bold 26px "Noto Sans CJK SC", sans-serif';
    g.fillText(c.name, 24, 110);
    g.font = '18px "Noto Sans CJK SC", sans-serif';
    g.fillText((open ? '公开课' : '直播课') + (c.time ? '  ' + formatTime(c.time) : ''), 24, 150);
    g.fillText('晨光教学平台 · 扫码或打开链接观看', 24, 240);
  }

  // ---------- chat ----------
  // The chat window wraps window.resizeBy after every load so that the page
  // resizes the program's window; the page needs no channel of its own.
  function pageChat(idText, open, switchMenu) {
    var id = parseInt(idText, 10);
    var c = findClass(id) || { id: id, name: '课程 ' + id };
    page('聊天室', 'chat');
    var tabs = [['7', '聊天'], ['8', '成员'], ['9', '公告']];
    var current = tabs.some(function (t) { return t[0] === switchMenu; }) ? switchMenu : '7';
    var list = el('ul', { id: 'messages', class: 'messages' });
    var body = el('div', { class: 'chat-body' });
    function addMessage(who, text, mine) {
      list.appendChild(el('li', { class: mine ? 'mine' : '' }, [
        el('span', { class: 'who', text: who }), el('span', { class: 'text', text: text })
      ]));
      list.scrollTop = list.scrollHeight;
    }
    function showTab(key) {
      current = key;
      body.textContent = '';
      tabBar.querySelectorAll('button').forEach(function (b) {
        b.className = b.getAttribute('data-menu') === key ? 'active' : '';
      });
      if (key === '8') {
        body.appendChild(el('ul', { class: 'members' }, ['王老师（老师）', '李明', '张悦', '陈思远'].map(function (n) {
          return el('li', { text: n });
        })));
      } else if (key === '9') {
        body.appendChild(el('p', { class: 'muted', text: '本节课请提前准备好草稿纸和笔。' }));
      } else {
        body.appendChild(list);
        body.appendChild(form);
      }
    }
    var input = el('input', { id: 'chatInput', placeholder: '说点什么…' });
    var form = el('div', { class: 'chat-input' }, [input, el('button', { class: 'primary', text: '发送', onclick: function () {
      var t = input.value.trim();
      if (!t) return;
      addMessage(demo.teacher.name || '老师', t, true);
      input.value = '';
    } })]);
    var tabBar = el('div', { class: 'tabs' }, tabs.map(function (t) {
      return el('button', { 'data-menu': t[0], text: t[1], onclick: function () { showTab(t[0]); } });
    }));
    var collapsed = false;
    var toggle = el('button', { id: 'collapseButton', class: 'small', text: '收起', onclick: function () {
      collapsed = !collapsed;
      toggle.textContent = collapsed ? '展开' : '收起';
      if (!window.qtsideSelf) note('未连接到客户端，窗口大小不会改变。');
      window.resizeBy(0, collapsed ? -300 : 300);
      pagelog({ page: 'chat', event: 'resize', collapsed: collapsed ? 1 : 0 });
    } });
    app.appendChild(el('div', { class: 'chat-wrap', 'data-class-id': String(id), 'data-open-class': open ? '1' : '0' }, [
      el('div', { class: 'header' }, [
        el('div', { class: 'grow' }, [
          el('b', { text: c.name }),
          el('div', { class: 'muted', text: open ? '公开课聊天室' : '课堂聊天室' })
        ]),
        toggle
      ]),
      tabBar, body
    ]));
    addMessage('李明', '老师好！');
    addMessage('张悦', '老师，声音很清楚。');
    showTab(current);
    pagelog({ page: 'chat', event: 'load', id: id, openClass: open ? 1 : 0, switchMenu: switchMenu || '' });
  }

  // ---------- course files ----------
  function pageLibrary() {
    page('课件库', 'library');
    var rows = {};
    var tbody = el('tbody', {}, demo.documents.map(function (d) {
      var progress = el('span', { class: 'progress', text: '' });
      var button = el('button', { class: 'primary', text: '使用', 'data-id': String(d.id) });
      rows[d.id] = { progress: progress, button: button, doc: d };
      return el('tr', {}, [
        el('td', { text: d.name }), el('td', { text: d.format.toUpperCase() }),
        el('td', { text: d.pages + ' 页' }), el('td', { text: formatTime(d.c_time) }),
        el('td', {}, [button, progress])
      ]);
    }));
    app.appendChild(el('div', { class: 'card library' }, [
      el('h2', { text: '我的课件' }),
      el('table', {}, [
        el('thead', {}, [el('tr', {}, ['名称', '格式', '页数', '上传时间', '操作'].map(function (h) {
          return el('th', { text: h });
        }))]),
        tbody
      ])
    ]));

    bridgeObject('documentWindow').then(function (dw) {
      if (dw && dw.progressChanged) {
        dw.progressChanged.connect(function (fileId, progress) {
          var r = rows[fileId];
          if (r) {
            r.progress.textContent = progress < 0 ? '下载失败' : progress >= 100 ? '已添加' : progress + '%';
            r.button.disabled = progress >= 0 && progress < 100;
          }
          pagelog({ page: 'courseFile', event: 'progress', file_id: fileId, progress: progress });
        });
      }
      function apply(d) {
        var info = {
          file_id: String(d.id), name: d.name, format: d.format, url: d.url,
          pages: String(d.pages), c_time: String(d.c_time)
        };
        rows[d.id].progress.textContent = '准备中…';
        pagelog({ page: 'courseFile', event: 'apply', file_id: d.id });
        return invoke(dw, 'documentApplied', [JSON.stringify(info)]);
      }
      Object.keys(rows).forEach(function (k) {
        rows[k].button.addEventListener('click', function () { apply(rows[k].doc); });
      });
      if (cfg.autoDocument && dw && demo.documents.length) apply(demo.documents[0]);
    });
  }

  // ---------- video call ----------
  function pageVideoCall(classId) {
    page('连麦', 'call');
    var c = findClass(classId);
    var uid = demo.teacher.userId;
    var room = (c && c.room) || {
      sdkAppID: '20001', roomID: 'zt_room_' + classId, userID: 'teacher_' + uid, userSig: 'local-' + classId
    };
    var status = el('div', { id: 'callState', class: 'call-state', text: '未连麦' });
    // Students in the room who wait for a call.
    var waiting = el('div', { id: 'callWaiting', class: 'call-waiting', text: '' });
    var start = el('button', { id: 'startCall', class: 'primary', text: '开始连麦' });
    var camera = el('button', { id: 'muteVideo', text: '关闭摄像头' });
    var student = el('button', { id: 'muteStudent', text: '静音学生' });
    var hide = el('button', { id: 'hideCall', class: 'small', text: '收起' });
    app.appendChild(el('div', { class: 'call-wrap' }, [
      el('div', { class: 'header' }, [el('b', { class: 'grow', text: (c ? c.name : '课程 ' + classId) }), hide]),
      status,
      waiting,
      el('div', { class: 'call-buttons' }, [start, camera, student])
    ]));

    var videoMuted = false;
    var studentMuted = false;
    bridgeObject('videoCallWindow').then(function (vc) {
      if (vc) {
        vc.videoCallStateChange.connect(function (state) {
          pagelog({ page: 'videoCall', event: 'state', state: state });
          // 1 comes once the call's media is connected.
          if (state === 1) { status.textContent = '连麦中'; start.disabled = true; }
          else if (state === 0) { status.textContent = '连麦已结束'; start.disabled = false; }
          else if (state === 2) {
            // Asked to hang up: the call ends here, and the window reports it (state 0).
            status.textContent = '正在结束连麦…';
            pagelog({ page: 'videoCall', event: 'hangup', id: classId });
            invoke(vc, 'exitRoom');
          }
        });
        if (vc.videoCallError) {
          vc.videoCallError.connect(function (code, text) {
            status.textContent = text;
            start.disabled = false;
            pagelog({ page: 'videoCall', event: 'error', code: code });
          });
        }
        vc.teacherVideoMutabilityChanged.connect(function (mute) {
          videoMuted = !!mute;
          camera.textContent = videoMuted ? '打开摄像头' : '关闭摄像头';
          pagelog({ page: 'videoCall', event: 'teacherVideo', muted: videoMuted ? 1 : 0 });
        });
        invoke(vc, 'requestQureyTeacherVideoMutability');
      }
      // The platform hands out the room's token to a signed-in teacher;
      // without its room server the built-in value stands.
      function enter() {
        status.textContent = '正在进入房间…';
        return fetch('/call/room?classId=' + classId + '&role=teacher', { cache: 'no-store', credentials: 'same-origin' })
          .then(function (r) {
            if (r.status === 401) return { signedOut: true };
            return r.ok ? r.json() : null;
          })
          .catch(function () { return null; })
          .then(function (answer) {
            if (answer && answer.signedOut) {
              status.textContent = '请先登录教学平台，再开始连麦';
              pagelog({ page: 'videoCall', event: 'signedOut', id: classId });
              return;
            }
            var info = (answer && answer.value) || room;
            pagelog({ page: 'videoCall', event: 'setRoomInfo', id: classId });
            return invoke(vc, 'setRoomInfo', [JSON.stringify({ value: info })]);
          });
      }
      start.addEventListener('click', enter);
      camera.addEventListener('click', function () { invoke(vc, 'muteTeacherVideo', [!videoMuted]); });
      student.addEventListener('click', function () {
        studentMuted = !studentMuted;
        student.textContent = studentMuted ? '取消静音' : '静音学生';
        invoke(vc, 'muteStudent', [studentMuted]);
      });
      hide.addEventListener('click', function () { invoke(vc, 'close'); });
      if (cfg.autoRoom && vc) enter();
      // Who waits for a call, from the room server through the platform.
      var inCall = false;
      if (vc) vc.videoCallStateChange.connect(function (state) { if (state !== 2) inCall = state === 1; });
      function showWaiting() {
        fetch('/call/waiting?classId=' + classId, { cache: 'no-store', credentials: 'same-origin' })
          .then(function (r) { return r.ok ? r.json() : null; })
          .then(function (answer) {
            var n = (answer && answer.value && answer.value.waiting) || 0;
            waiting.textContent = n ? (inCall ? '另有 ' : '') + n + ' 位同学等待连麦' : '';
          })
          .catch(function () {})
          .then(function () { setTimeout(showWaiting, 2000); });
      }
      showWaiting();
    });
  }

  // ---------- routing ----------
  function parseRoute() {
    var h = location.hash.replace(/^#\/?/, '');
    var qi = h.indexOf('?');
    return {
      path: (qi < 0 ? h : h.slice(0, qi)).replace(/\/+$/, ''),
      params: new URLSearchParams(qi < 0 ? '' : h.slice(qi + 1))
    };
  }

  var routes = [
    [/^$/, pageLogin],
    [/^switchSchool$/, pageSwitchSchool],
    [/^testingDevice$/, pageDeviceCheck],
    [/^liveShare$/, pageShare],
    [/^charRoom$/, function (r) { pageChat(r.params.get('correlation_id'), false, r.params.get('switchMenu')); }],
    [/^OpenClass_openClassLive\/(\d+)$/, function (r, m) { pageChat(m[1], true, r.params.get('switchMenu')); }],
    [/^library\/courseFile$/, pageLibrary],
    [/^videoCall\/(\d+)$/, function (r, m) { pageVideoCall(parseInt(m[1], 10)); }]
  ];

  function render() {
    var r = parseRoute();
    for (var i = 0; i < routes.length; i++) {
      var m = routes[i][0].exec(r.path);
      if (m) { routes[i][1](r, m); return; }
    }
    page('页面不存在', 'missing');
    app.appendChild(el('div', { class: 'card' }, [
      el('h2', { text: '页面不存在' }),
      el('a', { href: '#/', class: 'link', text: '返回首页' })
    ]));
  }

  window.addEventListener('hashchange', render);
  render();
})();
