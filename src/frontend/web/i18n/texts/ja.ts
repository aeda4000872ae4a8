import type { TextKey } from "./en.js";

// Japanese. Keys missing here show their English text.
export const ja: Partial<Record<TextKey, string>> = {
    "nav.share": "共有",
    "nav.people": "ユーザー",
    "nav.activity": "アクティビティ",
    "nav.monitor": "ダッシュボード",
    "nav.integrations": "API と Webhook",
    "nav.advanced": "詳細設定",
    "nav.settings": "設定",
    "nav.lockNow": "今すぐロック",
    "nav.sections": "セクション",

    "status.sharing": "共有中",
    "status.notSharing": "共有していません",
    "status.error": "エラーで停止しました",
    "banner.dismiss": "閉じる",
    "restart.text": "変更は共有を再開したときに反映されます。",
    "restart.textApi":
        "API の変更は共有を再開したときに反映されます。Webhook は再開不要です。「Webhook を保存」をクリックした時点で反映されます。",
    "restart.button": "共有を再開",
    "lock.title": "Tessaline はロックされています",
    "lock.text": "共有の設定を表示または変更するには、アプリのパスワードを入力してください。共有は続いています。",
    "lock.label": "アプリのパスワード",
    "lock.button": "ロック解除",
    "dlg.cancel": "キャンセル",
    "app.beta": "ベータ",

    "picker.folderTitle": "フォルダーを選択",
    "picker.fileTitle": "ファイルを選択",
    "picker.path": "フォルダー",
    "picker.go": "開く",
    "picker.up": "1 つ上へ",
    "picker.entries": "{folder} の内容",
    "picker.empty": "このフォルダーは空です。",
    "picker.truncated": "最初の 5000 項目だけを表示しています。先へ進むにはパスを入力してください。",
    "picker.chooseFolder": "このフォルダーを選択",
    "picker.chooseFile": "ファイルを選択",

    "people.reloadSetup": "現在の設定を読み込む",
    "adv.title": "詳細設定",
    "adv.maxUpload": "アップロードできる最大ファイルサイズ (MB)",
    "adv.bfTries": "ブロックまでのパスワード誤り回数",
    "adv.bfMinutes": "ブロック時間（分）",
    "adv.maxConns": "同時接続数の上限",
    "adv.maxPerIp": "アドレスごとの接続数の上限",

    "err.apiClash": "ファイルサーバーもポート {port} を使っています。「API と Webhook」で別の API ポートを選んでください。",
    "err.hookHttps":
        "Webhook のアドレスは https:// で始まる必要があります。自分のネットワーク内の http:// アドレスに送るには、その Webhook の「ローカルネットワークを許可」をオンにしてください。",
    "err.hookSelf":
        "Webhook {name} はこのコンピューターのポート {port} を指していますが、このポートは Tessaline 自身が {what} に使っています。Webhook は別のプログラムに送る必要があります。受信側を別のポートで動かすか、{what} のポートを変更してください。",
    "err.hookPrivate":
        "Webhook のアドレスがこのコンピューターまたはローカルネットワークを指しています。意図したものであれば、その Webhook の「ローカルネットワークを許可」をオンにしてください。",
    "err.hookUrl":
        "Webhook のアドレスが正しくありません。https://example.com/hook のような完全なアドレスを、ユーザー名やパスワードを含めずに入力してください。",
    "err.hookName": "Webhook の名前には、英字、数字、ドット、ハイフン、アンダースコアだけを 64 文字まで使えます。",
    "err.hookEvents": "各 Webhook の「送信するタイミング」でイベントを 1 つ以上選んでください。",
    "err.hookTwice": "{name} という名前の Webhook が 2 つあります。Webhook ごとに別の名前を付けてください。",
    "err.hookGlob": "Webhook のファイル名パターンが正しくありません。*.pdf のようなパターンを使ってください。",
    "err.sessionGone": "その接続はすでに終了しています。",
    "err.startToTry": "API を試すには共有を開始してください。",
    "err.tryOnly": "ここで試せるのは一覧にあるリクエストだけです。",
    "err.badIPEntry":
        "{list}リストに、アドレスでも範囲でもない項目があります: {entry}。192.168.1.10 のようなアドレスか、192.168.1.0/24 のような範囲を使ってください。",
    "err.certProblem":
        "証明書または鍵のファイルを使用できません。「詳細設定」の「鍵と証明書」でファイルを確認するか、空欄にして Tessaline に作成させてください。",
    "err.accountLocked": "{user} はロックされているためサインインできません。「ユーザー」でロックを解除してください。",
    "err.accountLockedNoName": "このアカウントはロックされているためサインインできません。",
    "err.locked": "Tessaline はロックされています。続けるにはアプリのパスワードを入力してください。",
    "err.wrongPw": "パスワードが正しくありません。",
    "err.wait": "パスワードの誤りが多すぎます。{time}後にもう一度お試しください。",
    "err.currentWrong": "現在のパスワードが正しくありません。",
    "err.minLength": "{n} 文字以上にしてください。",
    "err.pwTooLong": "パスワードが長すぎます。{n} バイト以内にしてください（英数字以外を含む場合は使える文字数が少なくなります）。",
    "err.passivePorts":
        "FTP パッシブポートが正しくありません。1024～65535 のポートで 50000-50100 のような範囲を入力するか、空欄にしてください。",
    "err.autostartManaged": "Store 版では Windows がこの設定を管理します。「設定 > アプリ > スタートアップ」で変更してください。",
    "err.portClash": "{a} と {b} が同じポート {port} に設定されています。サーバーごとに別のポートが必要です。どちらかを変更してください。",
    "err.apiPortInUseAny": "API のポートは別のプログラムがすでに使っています。「API と Webhook」で別の API ポートを選んでください。",
    "err.apiPortBlockedAny":
        "API のポートがブロックされているか、管理者権限が必要です。「API と Webhook」で 1024 より大きいポートを選んでください。",
    "err.apiPortInUse": "ポート {port} は別のプログラムがすでに使っています。「API と Webhook」で別の API ポートを選んでください。",
    "err.apiPortBlocked":
        "ポート {port} はブロックされているか、管理者権限が必要です。「API と Webhook」で 1024 より大きい API ポートを選んでください。",
    "err.portInUseAny": "ポートの 1 つを別のプログラムがすでに使っています。「詳細設定」で別のポートを選んでください。",
    "err.portBlockedAny":
        "ポートの 1 つがブロックされているか、管理者権限が必要です。「詳細設定」で 1024 より大きいポートを選んでください。",
    "err.portInUse": "ポート {port} は別のプログラムがすでに使っています。「詳細設定」で別のポートを選んでください。",
    "err.portBlocked": "ポート {port} はブロックされているか、管理者権限が必要です。「詳細設定」で 1024 より大きいポートを選んでください。",
    "err.chooseRoot": "まず共有するフォルダーを選んでください。",
    "err.enableProto": "接続方法を 1 つ以上選んでください。",
    "err.addAccount": "サインインできる人を 1 人以上追加してください。",
    "err.twice": "{user} が 2 回登録されています。ユーザー名は人ごとに別にしてください。",
    "err.needsPw": "{user} にはパスワードが必要です。「ユーザー」で入力するか「生成」をクリックしてください。",
    "err.badUser":
        "{user} はユーザー名に使えません。英字、数字、ドット、ハイフン、アンダースコア、@ を 64 文字まで使い、英字か数字で終えてください。",
    "err.portRange": "{name} のポートは 1～65535 の範囲にしてください。",
    "err.numberRange": "{what}: {min}～{max} の数値を入力してください。",
    "err.running": "共有はすでに実行中です。",
    "err.setupChanged":
        "このウィンドウが読み込んだ後に、設定が別の場所で変更されました（例: 管理 API でアカウントがロックされた、またはアドレスがブロックされた）。ここでの編集は保存されていないため、その変更は取り消されていません。続けるには現在の設定を読み込んでください。それ以降にここで行った編集は破棄されます。",
    "err.logDirShared":
        "ログフォルダーは共有フォルダーの中に置けません。サインインした人がログを読んだり削除したりできてしまいます。別のフォルダーを選んでください。",
    "err.logDirRelative": "ログフォルダーは /home/you/logs のような完全なパスで入力してください。",
    "err.logDirUnusable": "Tessaline はそのログフォルダーに書き込めません（{reason}）。別のフォルダーを選んでください。",
    "err.listAllow": "許可",
    "err.listBlock": "ブロック",
    "err.folderMissing": "フォルダー {path} は存在しません。",
    "err.notFolder": "{path} はフォルダーではありません。",
    "err.folderUnreadable": "Tessaline はフォルダー {path} を開けません（{reason}）。",
    "err.folderRelative": "フォルダーはフルパスで入力してください（例: /home/you）。",
};
