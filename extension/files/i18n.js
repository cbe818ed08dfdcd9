// The extension's texts in English and Vietnamese. Loaded as a plain script
// before the page part and imported by the background part and the toolbar
// window, so it only sets one global: vtlI18n.
(() => {
  const en = {
    menuLink: 'Download with VTL',
    menuMedia: 'Download this video or audio with VTL',
    menuImage: 'Download this image with VTL',
    menuSelection: 'Download the selected links with VTL',
    menuAll: 'Download all links on this page with VTL',
    button: 'Download this video',
    looking: 'Looking for video…',
    none: 'No directly downloadable video found on this page yet.',
    nonePlay: 'Start the video, then try again.',
    pageVideo: 'Download the video of this page…',
    opening: 'Opening VTL…',
    ytWhich: 'VTL cannot tell which video this is. Click the video to open its own page, then press this button.',
    ytOpenVideo: 'This YouTube page is not the page of one video. Open the video you want, then try again.',
    stream: 'HLS stream',
    dashStream: 'DASH stream',
    file: 'File',
    audio: 'Audio',
    live: 'Live stream: not supported yet',
    off: 'VTL does not seem to be running. Start Vantrel.',
    pending: 'Press “Allow” in the VTL window to connect this extension.',
    denied: 'This extension was denied in VTL. Restart VTL and try again.',
    refused: 'The VTL that runs did not accept this extension. Load the extension from the folder shown in that VTL (Options → Browser).',
    connected: 'Connected to VTL {v}',
    updating: 'Updating the extension to version {v}… This window closes by itself; open pages need not be loaded again.',
    updateByHand: 'The extension that runs is an older one ({old}); VTL has version {v}. Open the extensions page of the browser and press reload (↻) at Vantrel, or close the browser completely and open it again.',
    retry: 'Try again',
    capture: 'Catch downloads in this browser',
    captureOffInVtl: 'Catching downloads is turned off in the VTL options.',
    skipSite: 'Do not catch downloads on {host}',
    mediaTitle: 'Video and audio on this page',
    download: 'Download',
    allLinks: 'Download all links',
    openVtl: 'Open VTL',
    noLinks: 'This page has no downloadable links.',
    sent: 'Sent to VTL.',
    errAdd: 'VTL could not take this address.',
  };
  const vi = {
    menuLink: 'Tải bằng VTL',
    menuMedia: 'Tải video hoặc âm thanh này bằng VTL',
    menuImage: 'Tải ảnh này bằng VTL',
    menuSelection: 'Tải các liên kết trong vùng chọn bằng VTL',
    menuAll: 'Tải tất cả liên kết của trang bằng VTL',
    button: 'Tải video này',
    looking: 'Đang tìm video…',
    none: 'Chưa thấy video tải trực tiếp được ở trang này.',
    nonePlay: 'Hãy bấm phát video rồi thử lại.',
    pageVideo: 'Tải video của trang này…',
    opening: 'Đang mở VTL…',
    ytWhich: 'Chưa xác định được đây là video nào. Hãy bấm vào video để mở trang xem của nó rồi bấm nút này.',
    ytOpenVideo: 'Trang YouTube này không phải trang xem một video. Hãy mở video cần tải rồi thử lại.',
    stream: 'Luồng HLS',
    dashStream: 'Luồng DASH',
    file: 'Tệp',
    audio: 'Âm thanh',
    live: 'Đang phát trực tiếp: chưa hỗ trợ',
    off: 'Chưa thấy VTL đang chạy. Hãy mở Vantrel.',
    pending: 'Hãy bấm «Cho phép» trong cửa sổ VTL để kết nối tiện ích này.',
    denied: 'Tiện ích này đã bị từ chối trong VTL. Khởi động lại VTL rồi thử lại.',
    refused: 'VTL đang chạy không nhận tiện ích này. Hãy nạp tiện ích từ thư mục mà VTL đó cho biết (Tùy chọn → Trình duyệt).',
    connected: 'Đã kết nối với VTL {v}',
    updating: 'Đang cập nhật tiện ích lên bản {v}… Cửa sổ này sẽ tự đóng; các trang đang mở không cần tải lại.',
    updateByHand: 'Tiện ích đang chạy là bản cũ ({old}), VTL đã có bản {v}. Hãy mở trang tiện ích của trình duyệt, bấm nút tải lại (↻) ở Vantrel; hoặc đóng hẳn trình duyệt rồi mở lại.',
    retry: 'Thử lại',
    capture: 'Bắt link tải trong trình duyệt',
    captureOffInVtl: 'Tính năng bắt link đang tắt trong Tùy chọn của VTL.',
    skipSite: 'Không bắt link ở {host}',
    mediaTitle: 'Video và âm thanh ở trang này',
    download: 'Tải',
    allLinks: 'Tải tất cả liên kết',
    openVtl: 'Mở VTL',
    noLinks: 'Trang này không có liên kết tải được.',
    sent: 'Đã gửi cho VTL.',
    errAdd: 'VTL không nhận được địa chỉ này.',
  };
  const texts = { en, vi };

  // "auto" follows the browser: Vietnamese when its language begins with "vi".
  function resolve(lang, browserLang) {
    if (lang && lang !== 'auto' && texts[lang]) return lang;
    if (lang && lang !== 'auto') return 'en';
    return String(browserLang || '').toLowerCase().startsWith('vi') ? 'vi' : 'en';
  }

  // A missing text falls back to English, then to its key; {name} is filled in.
  function t(lang, key, vars) {
    const table = texts[lang] || en;
    let s = table[key] ?? en[key] ?? key;
    if (vars) s = s.replace(/\{(\w+)\}/g, (m, k) => (vars[k] === undefined ? m : String(vars[k])));
    return s;
  }

  globalThis.vtlI18n = { texts, resolve, t };
})();
