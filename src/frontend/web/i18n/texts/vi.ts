import type { TextKey } from "./en.js";

// Vietnamese. Keys missing here show their English text.
export const vi: Partial<Record<TextKey, string>> = {
    "nav.share": "Chia sẻ",
    "nav.people": "Người dùng",
    "nav.activity": "Hoạt động",
    "nav.monitor": "Bảng theo dõi",
    "nav.integrations": "API & webhook",
    "nav.advanced": "Nâng cao",
    "nav.settings": "Cài đặt",
    "nav.lockNow": "Khóa ngay",
    "nav.sections": "Các mục",

    "status.sharing": "Đang chia sẻ",
    "status.notSharing": "Không chia sẻ",
    "status.error": "Đã dừng do lỗi",
    "banner.dismiss": "Đóng",
    "restart.text": "Thay đổi của bạn có hiệu lực khi chia sẻ khởi động lại.",
    "restart.textApi":
        "Thay đổi API của bạn có hiệu lực khi chia sẻ khởi động lại. Webhook thì không cần: chúng có hiệu lực khi bạn bấm Lưu webhook.",
    "restart.button": "Khởi động lại chia sẻ",
    "lock.title": "Tessaline đang bị khóa",
    "lock.text": "Nhập mật khẩu ứng dụng để xem hoặc thay đổi thiết lập chia sẻ. Việc chia sẻ vẫn tiếp tục.",
    "lock.label": "Mật khẩu ứng dụng",
    "lock.button": "Mở khóa",
    "dlg.cancel": "Hủy",
    "app.beta": "Beta",

    "people.reloadSetup": "Tải thiết lập hiện tại",
    "adv.title": "Nâng cao",
    "adv.maxUpload": "Tệp lớn nhất được tải lên (MB)",
    "adv.bfTries": "Số lần sai mật khẩu trước khi chặn",
    "adv.bfMinutes": "Chặn trong (phút)",
    "adv.maxConns": "Số kết nối tối đa cùng lúc",
    "adv.maxPerIp": "Số kết nối tối đa mỗi địa chỉ",

    "err.apiClash": "Một máy chủ tệp cũng dùng cổng {port}. Hãy chọn cổng API khác trong API & webhook.",
    "err.hookHttps":
        "Địa chỉ webhook phải bắt đầu bằng https://. Với địa chỉ http:// trong mạng của bạn, hãy bật Cho phép mạng cục bộ cho webhook đó.",
    "err.hookSelf":
        "Webhook {name} trỏ tới cổng {port} trên máy tính này, là cổng Tessaline dùng cho {what}. Webhook phải gửi tới một chương trình khác: hãy chạy chương trình nhận trên cổng khác, hoặc đổi cổng {what}.",
    "err.hookPrivate":
        "Một địa chỉ webhook dẫn tới máy tính này hoặc mạng cục bộ của bạn. Nếu đúng ý bạn, hãy bật Cho phép mạng cục bộ cho webhook đó.",
    "err.hookUrl":
        "Một địa chỉ webhook không hợp lệ. Hãy nhập địa chỉ đầy đủ như https://example.com/hook, không kèm tên người dùng hay mật khẩu.",
    "err.hookName": "Tên webhook chỉ được dùng chữ cái, chữ số, dấu chấm, gạch ngang và gạch dưới, tối đa 64 ký tự.",
    "err.hookEvents": "Mỗi webhook cần ít nhất một sự kiện trong mục Gửi khi.",
    "err.hookTwice": "Có hai webhook cùng tên {name}. Hãy đặt cho mỗi webhook một tên riêng.",
    "err.hookGlob": "Mẫu tên tệp của một webhook không hợp lệ. Hãy dùng mẫu như *.pdf.",
    "err.sessionGone": "Kết nối đó đã kết thúc.",
    "err.startToTry": "Hãy bắt đầu chia sẻ để thử API.",
    "err.tryOnly": "Ở đây chỉ có thể thử các yêu cầu trong danh sách.",
    "err.badIPEntry":
        "Danh sách {list} có một mục không phải địa chỉ hay dải địa chỉ: {entry}. Hãy dùng địa chỉ như 192.168.1.10 hoặc dải như 192.168.1.0/24.",
    "err.certProblem":
        "Không dùng được tệp chứng chỉ hoặc khóa. Hãy kiểm tra các tệp trong Khóa và chứng chỉ ở mục Nâng cao, hoặc để trống để Tessaline tự tạo.",
    "err.accountLocked": "{user} đang bị khóa và không thể đăng nhập. Hãy mở khóa trong Người dùng.",
    "err.accountLockedNoName": "Tài khoản này đang bị khóa và không thể đăng nhập.",
    "err.locked": "Tessaline đang bị khóa. Hãy nhập mật khẩu ứng dụng để tiếp tục.",
    "err.wrongPw": "Mật khẩu không đúng.",
    "err.wait": "Nhập sai mật khẩu quá nhiều lần. Hãy thử lại sau {time}.",
    "err.currentWrong": "Mật khẩu hiện tại không đúng.",
    "err.minLength": "Hãy dùng ít nhất {n} ký tự.",
    "err.pwTooLong": "Mật khẩu quá dài: hãy dùng tối đa {n} byte (ít ký tự hơn nếu có chữ có dấu hoặc ký hiệu).",
    "err.passivePorts":
        "Các cổng thụ động FTP không hợp lệ. Hãy nhập một dải như 50000-50100 với các cổng từ 1024 đến 65535, hoặc để trống.",
    "err.autostartManaged": "Windows điều khiển mục này cho phiên bản Store. Hãy thay đổi trong Settings > Apps > Startup.",
    "err.portClash": "{a} và {b} cùng dùng cổng {port}. Mỗi máy chủ cần một cổng riêng: hãy đổi một trong hai.",
    "err.apiPortInUseAny": "Một chương trình khác đã dùng cổng API. Hãy chọn cổng API khác trong API & webhook.",
    "err.apiPortBlockedAny": "Cổng API bị chặn hoặc cần quyền quản trị. Hãy chọn cổng lớn hơn 1024 trong API & webhook.",
    "err.apiPortInUse": "Cổng {port} đã được một chương trình khác sử dụng. Hãy chọn cổng API khác trong API & webhook.",
    "err.apiPortBlocked": "Cổng {port} bị chặn hoặc cần quyền quản trị. Hãy chọn cổng API lớn hơn 1024 trong API & webhook.",
    "err.portInUseAny": "Một cổng đã được chương trình khác sử dụng. Hãy chọn cổng khác trong Nâng cao.",
    "err.portBlockedAny": "Một cổng bị chặn hoặc cần quyền quản trị. Hãy chọn cổng lớn hơn 1024 trong Nâng cao.",
    "err.portInUse": "Cổng {port} đã được một chương trình khác sử dụng. Hãy chọn cổng khác trong Nâng cao.",
    "err.portBlocked": "Cổng {port} bị chặn hoặc cần quyền quản trị. Hãy chọn cổng lớn hơn 1024 trong Nâng cao.",
    "err.chooseRoot": "Hãy chọn một thư mục để chia sẻ trước.",
    "err.enableProto": "Hãy chọn ít nhất một cách kết nối.",
    "err.addAccount": "Hãy thêm ít nhất một người có thể đăng nhập.",
    "err.twice": "{user} bị liệt kê hai lần. Mỗi người cần một tên người dùng riêng.",
    "err.needsPw": "{user} cần có mật khẩu. Hãy nhập mật khẩu hoặc bấm Tạo trong Người dùng.",
    "err.badUser":
        "Không thể dùng {user} làm tên người dùng. Hãy dùng tối đa 64 chữ cái, chữ số, dấu chấm, gạch ngang, gạch dưới hoặc @, kết thúc bằng chữ cái hoặc chữ số.",
    "err.portRange": "Cổng {name} phải nằm trong khoảng từ 1 đến 65535.",
    "err.numberRange": "{what}: hãy nhập một số từ {min} đến {max}.",
    "err.running": "Việc chia sẻ đang chạy rồi.",
    "err.setupChanged":
        "Thiết lập đã bị thay đổi ở nơi khác sau khi cửa sổ này tải nó, ví dụ một tài khoản bị khóa hoặc một địa chỉ bị chặn qua API quản trị. Các chỉnh sửa của bạn ở đây chưa được lưu, nên thay đổi đó không bị hủy. Hãy tải thiết lập hiện tại để tiếp tục; các chỉnh sửa ở đây từ lúc đó sẽ bị bỏ.",
    "err.logDirShared":
        "Thư mục nhật ký không được nằm trong thư mục chia sẻ: người đăng nhập có thể đọc hoặc xóa nhật ký. Hãy chọn thư mục khác.",
    "err.logDirRelative": "Hãy nhập thư mục nhật ký dưới dạng đường dẫn đầy đủ, như /home/ban/logs.",
    "err.logDirUnusable": "Tessaline không thể ghi vào thư mục nhật ký đó ({reason}). Hãy chọn thư mục khác.",
    "err.listAllow": "cho phép",
    "err.listBlock": "chặn",
};
